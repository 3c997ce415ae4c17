// SPDX-License-Identifier: MIT
#include "scan_command.h"

#include <KD_USB2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>

#include "exit_status.h"
#include "failure.h"
#include "library_version.h"
#include "output.h"
#include "progress_line.h"
#include "sample_sink.h"
#include "scan_checks.h"
#include "scan_signals.h"
#include "signon.h"
#include "trigger_text.h"

namespace kdusb {

using kdhost::Failure;
using kdhost::UsageError;

namespace {

// Turns scan options into a checked plan, runs the scan into a CSV or HDF5 sink and reports how it
// ended. prepareScan rejects unusable values before a session is involved; runScan then programs
// the rate if needed, catches the stop signals, opens the sink and hands each block to the file
// and to the tallies. Afterwards the first stop signal, the sink's failure text and the scan's
// outcome together decide the named end, the file's closing record, the summary and the exit
// status. The order matters: the sink exists before the scan starts, and it is finished before the
// summary is printed.
void printSummary(const ScanJob &job, const kdhost::ScanOutcome &out, const kdhost::ChannelStats &stats,
                  uint16_t device, const std::string &endLine)
{
    const kdhost::ScanPlan &p = job.plan;
    std::FILE *f = results();
    std::fprintf(f, "scan of device %u: %d channel%s%s at %g Hz, %d packets per read\n", device, p.channels,
                 p.channels == 1 ? "" : "s", p.tagged ? " (tagged)" : "", p.rate, p.packetsPerRead);
    // out.samples counts all channels together. The integer division drops an incomplete last
    // group: 10 samples over 4 channels print as 2 per channel.
    std::fprintf(f, "samples   %llu (%llu per channel)\n", static_cast<unsigned long long>(out.samples),
                 static_cast<unsigned long long>(out.samples / static_cast<uint64_t>(p.channels)));
    // The host's measure, beside the device's rate: the duration includes the
    // scan's start (the first read fills only after it), so it reads lower.
    std::fprintf(f, "duration  %.3f s (from the scan's start to its last read)\n", out.seconds);
    std::fprintf(f, "rate      %g Hz at the device, all channels together; %g Hz per channel\n", p.rate,
                 p.rate / p.channels);
    // An exact comparison, so any rounding of the rate is shown: 1000 Hz lies between 307200 / 308
    // = 997.4 and 307200 / 307 = 1000.7 and gets this line.
    if (job.rate.requested != p.rate) {  // the device has steps of 307200 Hz / n
        if (job.options.scanRateAsked)
            std::fprintf(f, "asked     %g Hz per channel (%g Hz at the device); the achievable rate is %g Hz\n",
                         *job.options.scanRateAsked, job.rate.requested, p.rate);
        else
            std::fprintf(f, "asked     %g Hz at the device; the achievable rate is %g Hz\n", job.rate.requested,
                         p.rate);
    }
    // A scan that ended before its clock advanced has 0 seconds; it prints 0.0 instead of dividing
    // by zero.
    std::fprintf(f, "received  %.1f samples/s on average over the duration\n",
                 out.seconds > 0 ? static_cast<double>(out.samples) / out.seconds : 0.0);
    std::fprintf(f, "channel   samples       min (V)       max (V)      mean (V)\n");
    for (const kdhost::ChannelStats::Row &r : stats.rows())
        std::fprintf(f, "%7u %9llu %13.7f %13.7f %13.7f\n", r.channel, static_cast<unsigned long long>(r.samples),
                     r.min, r.max, r.mean);
    std::fprintf(f, "end       %s\n", endLine.c_str());
    std::fprintf(f, "overflow  %s\n",
                 out.end == KD_SCAN_END_DEVICE_OVERFLOW  ? "device buffer"
                 : out.end == KD_SCAN_END_LOCAL_OVERFLOW ? "host buffer"
                                                         : "none");
    std::fprintf(f, "file      %s (%s)\n", job.options.out == "-" ? "standard output" : job.options.out.c_str(),
                 job.format.c_str());
}

}  // namespace

void sayMayStillStream(uint16_t device, const char *why)
{
    std::fprintf(stderr,
                 "kdusb: device %u may still be streaming (%s); the next kdusb command that opens it quiets it "
                 "first, and if that fails too, unplug it or power it off\n",
                 device, why);
}

// The name goes by precedence: an end after which the device may still stream, then a failed
// write, then a signal, then the library's own name. The detail puts the reason for kdusb's stop,
// if there is one, before what the library or the device says.
NamedEnd nameEnd(const kdhost::ScanOutcome &out, const std::string &writeFailure, int sig)
{
    const std::string confirmation =
        out.flags.gotEndEcho ? "the device confirmed the end" : "the device did not confirm the end";
    const std::string detail = kdhost::endText(out.end, out.flags);
    std::string stop;  // why kdusb asked the scan to stop, if it did
    // A failed write wins over a signal as the reason. A signal counts only when the scan was
    // really interrupted, so one that arrives as the scan reaches its target does not rename the
    // end.
    if (!writeFailure.empty())
        stop = writeFailure + "; the scan stopped";
    else if (out.interrupted && sig != 0)
        stop = "stopped by " + stoppedBy(sig);
    // Said above kdusb's own stops: the device may still stream.
    if (kdhost::mayStillStream(out.end))
        return {kdhost::endName(out.end), stop.empty() ? detail : stop + "; " + detail};
    // After an end that went as asked, the confirmation is enough: Ctrl-C with the echo received
    // gives "interrupted" and "stopped by Ctrl-C; the device confirmed the end". Otherwise the
    // library's sentence is kept, so that its reason is not lost.
    const bool asAsked = kdhost::endedAsAsked(out.end);
    if (!writeFailure.empty()) return {"write_failed", asAsked ? stop + ", " + confirmation : stop + "; " + detail};
    if (!stop.empty() && asAsked) return {"interrupted", stop + "; " + confirmation};
    // Also reached when a signal came but the scan ended in another way, such as an overflow: the
    // library's name stays and the signal is mentioned only in the detail.
    return {kdhost::endName(out.end), stop.empty() ? detail : stop + "; " + detail};
}

std::string chooseFormat(const std::string &format, const std::string &path)
{
    if (path == "-") {
        if (!format.empty() && format != "csv") throw UsageError("--out - streams CSV only, not " + format);
        return "csv";
    }
    // An explicit format wins without a look at the name, so data.csv with hdf5 becomes an HDF5
    // file.
    if (!format.empty()) return format;
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // Four names count as having no extension: no dot at all (data), a dot only in a directory
    // (run.1/data), a dot at the end (data.), and a dot that starts the file name (.csv or
    // dir/.csv).
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size() ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        throw UsageError("--out " + path +
                         " has no extension: name it .csv, .h5 or .hdf5, or give --format csv or "
                         "--format hdf5");
    std::string extension = path.substr(dot + 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for bytes outside ASCII.
    for (char &ch : extension) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (extension == "csv") return "csv";
    if (extension == "h5" || extension == "hdf5") return "hdf5";
    throw UsageError("--out " + path + ": kdusb does not know the extension ." + path.substr(dot + 1) +
                     " (.csv, .h5 or .hdf5, in any case): give --format csv or --format hdf5");
}

std::string utcNowText()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // The milliseconds come from the same reading of the clock as the seconds; a second reading
    // could fall into the next second.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    // gmtime_r fills the caller's own struct, unlike gmtime, whose shared buffer another thread
    // could overwrite.
    gmtime_r(&t, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // n is strftime's length without the terminator, 19 for a four-digit year, so the suffix
    // overwrites the terminator. The 24 characters and a new terminator fit in the 40 bytes.
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms));
    return text;
}

// The checks build on each other: the plan comes first because the trigger check needs its ring
// size, and the format is chosen before the layout and compression that depend on it.
ScanJob prepareScan(const ScanOptions &o, const Rate &rate)
{
    ScanJob job;
    job.options = o;
    job.rate = rate;
    kdhost::ScanRequest r;
    r.channels = o.channels;
    r.tagged = o.tagged;
    r.rate = rate.achievable;
    r.packetsPerRead = o.packetsPerRead;
    r.seconds = o.seconds;
    r.samples = o.samples;
    r.ringSamples = o.bufferSamples;
    r.scanCode = o.scanCode;
    job.plan = kdhost::planScan(r);
    if (!o.trigger.empty()) {
        KD_StreamTrigger t = kdhost::parseTrigger(o.trigger);
        // Channels count from 0, so 4 channels accept triggers on 0 to 3. A digital trigger is not
        // tied to a scanned channel and skips the check.
        if (t.iKind != KD_TRIGGER_DIGITAL && t.iChannel >= o.channels)
            throw UsageError("--trigger '" + o.trigger + "': channel " + std::to_string(t.iChannel) +
                             " is not one of the " + std::to_string(o.channels) + " channels (--channels)");
        // Written as a negated condition so that NaN is refused too: NaN >= 0 is false.
        if (!(o.hysteresis >= 0 && std::isfinite(o.hysteresis))) throw UsageError("--hysteresis must be 0 V or more");
        t.dblHysteresis = o.hysteresis;
        const double hz = rate.achievable;
        t.ulPreSamples = o.pretrigger.empty() ? 0 : kdhost::parseTriggerSamples(o.pretrigger, "--pretrigger", hz);
        // The default is 0.1 s of samples, all channels together, rounded up: at 1000.65 Hz that
        // is 100.065, so 101 samples.
        t.ulPostSamples = o.posttrigger.empty() ? static_cast<uint64_t>(std::ceil(hz * 0.1))
                                                : kdhost::parseTriggerSamples(o.posttrigger, "--posttrigger", hz);
        t.uiCaptures = o.captures;
        if (t.iKind == KD_TRIGGER_DIGITAL && t.ulPreSamples)
            throw UsageError("--pretrigger: a digital trigger has no pre-trigger samples (the scan starts at it)");
        if (t.iKind == KD_TRIGGER_DIGITAL && o.captures > 1)
            throw UsageError("--captures: a digital trigger takes one capture");
        // The ring must hold the pre-trigger samples and one more sample for each channel: a ring
        // of 65536 with 4 channels takes at most 65532.
        if (t.ulPreSamples + static_cast<uint64_t>(o.channels) > job.plan.ringSamples)
            throw UsageError("--pretrigger " + o.pretrigger + " does not fit the ring of " +
                             std::to_string(job.plan.ringSamples) + " samples (--buffer-samples)");
        job.plan.trigger = t;
        // A triggered plan takes its time limit in whole seconds, rounded up: 2.5 becomes 3. The
        // cap of 4e9 keeps the conversion within uint32_t, whose maximum is 4294967295.
        if (o.seconds) job.plan.seconds = static_cast<uint32_t>(std::min(std::ceil(*o.seconds), 4e9));
    } else if (!o.pretrigger.empty() || !o.posttrigger.empty() || o.captures != 1 || o.hysteresis != 0) {
        // The options are compared with their defaults, so giving a default value explicitly, such
        // as one capture, is accepted without a trigger.
        throw UsageError("--pretrigger, --posttrigger, --captures and --hysteresis need a --trigger");
    }
    job.format = chooseFormat(o.format, o.out);
    // "long" is let through for HDF5 because it is the default and asks for nothing special.
    if (!o.layout.empty() && o.layout != "long" && job.format != "csv")
        throw UsageError("--layout " + o.layout + " is a CSV layout; an HDF5 file has one layout");
    if (!o.compress.empty() && o.compress != "none") {
        if (job.format != "hdf5") throw UsageError("--compress " + o.compress + " is for HDF5 files, not CSV");
        // Asked here so that a missing filter is a usage error before the scan, not a failure
        // while the file is being created.
        if (!hdf5HasFilter(o.compress))
            throw UsageError("--compress " + o.compress + ": the HDF5 library here has no " + o.compress +
                             " filter (gzip is built in; lzf needs its filter plugin)");
    }
    return job;
}

ScanSettings fileSettings(const kdhost::DeviceInfo &device, const ScanJob &job)
{
    const kdhost::ScanPlan &p = job.plan;
    ScanSettings settings;
    settings.toolVersion = "kdusb " KDUSB_VERSION;
    settings.libraryVersion = kdhost::libraryVersion();
    settings.device = device.number;
    settings.serial = device.serial;
    settings.requestedRate = job.rate.requested;
    settings.rate = p.rate;
    // Without a per-channel request, the device's rate is shared out: 1000 Hz over 4 channels is
    // recorded as 250 Hz.
    settings.requestedScanRate = job.options.scanRateAsked.value_or(job.rate.requested / p.channels);
    settings.scanRate = p.rate / p.channels;
    settings.layout = job.options.layout.empty() ? "long" : job.options.layout;
    settings.compression = job.options.compress.empty() ? "none" : job.options.compress;
    settings.channels = p.channels;
    settings.tagged = p.tagged;
    settings.packetsPerRead = p.packetsPerRead;
    settings.scanCode = p.scanCode;
    settings.ringSamples = p.ringSamples;
    settings.requestedSamples = p.samples;
    // Taken while the settings are built, so it is slightly earlier than the scan's first sample.
    settings.started = utcNowText();
    if (p.trigger) {
        settings.trigger = kdhost::triggerText(*p.trigger);
        settings.hysteresis = p.trigger->dblHysteresis;
        const auto group = static_cast<uint64_t>(p.channels);
        // Rounded up to whole groups of one sample per channel: 10 samples over 4 channels become
        // (10 + 3) / 4 = 3 groups, so 12.
        settings.pretrigger = (p.trigger->ulPreSamples + group - 1) / group * group;
        // Rounded in the same way but to at least one group, so 0 post-trigger samples over 4
        // channels are recorded as 4.
        settings.posttrigger = std::max<uint64_t>(1, (p.trigger->ulPostSamples + group - 1) / group) * group;
        settings.captures = p.trigger->uiCaptures;
    }
    return settings;
}

namespace {

// The file, created whole before the scan starts; throws Failure when it is refused.
std::unique_ptr<SampleSink> openSink(const ScanJob &job, const ScanSettings &settings)
{
    return job.format == "hdf5" ? makeHdf5Sink(job.options.out, settings, job.options.force)
                                : makeCsvSink(job.options.out, settings, job.options.force);
}

// What the signals ask of the running scan, asked at every step: a second
// signal abandons it, a first one (said once) or a failed write stops it.
class StopRequests {
public:
    // Keeps only a reference, so the sink must outlive this object.
    explicit StopRequests(const SampleSink &sink) : sink_(sink) {}
    kdhost::Interrupt operator()()
    {
        // Tested first, so that a second signal still gets through when a failed write or a first
        // signal is already stopping the scan.
        if (stopSignalCount() >= 2) return kdhost::Interrupt::abandon;
        if (!sink_.failure().empty()) return kdhost::Interrupt::stop;  // said at the end
        if (firstStopSignal() == 0) return kdhost::Interrupt::none;
        // Printed here and not in the signal handler, where stdio must not be used. The flag keeps
        // repeated polls from printing the line again.
        if (!told_) sayStopping(firstStopSignal());
        told_ = true;
        return kdhost::Interrupt::stop;
    }

private:
    const SampleSink &sink_;
    bool told_ = false;
};

// What the scan's samples went to besides the file.
struct ScanTallies {
    kdhost::ChannelStats stats;
    kdhost::CounterCheck check;
};

// The scan itself, from its start to its end, each block to the file and the
// tallies, with the progress line.
kdhost::ScanOutcome scanToSink(Session &session, const ScanJob &job, SampleSink &sink, ScanTallies &tallies)
{
    const kdhost::ScanPlan &p = job.plan;
    ProgressLine line(p.rate, p.samples, p.ringSamples);
    StopRequests stopRequests(sink);
    AllowPrintf(session.verbose() ? 1 : 0);
    session.debug();
    return kdhost::runScan(
        p,
        [&](const kdhost::SampleBlock &b) {
            // A failed write is noticed through sink.failure(), which StopRequests polls, and that
            // ends the scan.
            sink.write(b);
            tallies.stats.add(b);
            // An offset of 0 marks the start of a capture. The check moves to its first sample
            // before the block is added, so that the gap since the previous capture is not taken
            // for lost samples.
            if (job.options.checkCounter && b.capture >= 0 && b.captureOffset == 0) tallies.check.skipTo(b.first);
            if (job.options.checkCounter) tallies.check.add(b);
        },
        [&](const kdhost::ScanProgress &progress) { line.show(progress); }, [&] { return stopRequests(); });
}

// A second signal while the scan still runs: the file gets its end, then kdusb leaves at once.
[[noreturn]] void abandon(const Session &session, SampleSink &sink, const kdhost::ScanOutcome &out, int sig)
{
    const std::string by = sig == SIGINT ? "a second Ctrl-C" : "a second signal";
    // A file that cannot be finished is only reported here; kdusb has to leave all the same.
    try {
        sink.finish({out.samples, "interrupted", "abandoned by " + by + " before the scan ended", false});
    } catch (const Failure &e) {
        std::fprintf(stderr, "kdusb: %s\n", e.what());
    }
    // _exit does not flush stdio, so anything still buffered for the results has to be written
    // now.
    std::fflush(results());
    std::fputs("kdusb: scan abandoned; the file holds what was taken\n", stderr);
    sayMayStillStream(session.number(), "the scan was abandoned before its end");
    // _exit skips destructors and exit handlers, which must not tear down state that the still
    // running scan thread uses. sig is the first signal, so SIGTERM followed by Ctrl-C exits with
    // SIGTERM's status.
    _exit(kExitSignalBase + sig);
}

// The scan's end as a whole: named, in the file's last line and the summary.
// Returns the write failure, if any (a failed write stopped the scan, or the
// scan ended before it was noticed, or the file's end could not be written).
std::string finishScan(const Session &session, const ScanJob &job, SampleSink &sink, const kdhost::ScanOutcome &out,
                       const ScanTallies &tallies, int sig, NamedEnd &end)
{
    std::string writeFailure = sink.failure();
    // Named before finish, because the file's closing record carries the name. A failure in finish
    // itself therefore leaves the name as it is and shows only in the returned text and the exit
    // status.
    end = nameEnd(out, writeFailure, sig);
    try {
        sink.finish({out.samples, end.name, end.detail, out.flags.gotEndEcho});
    } catch (const Failure &e) {
        // The first failure is kept, as it is the one that explains the later ones.
        if (writeFailure.empty()) writeFailure = e.what();
    }
    printSummary(job, out, tallies.stats, session.number(), end.name + ": " + end.detail);
    if (job.options.checkCounter) std::fprintf(results(), "counter   %s\n", tallies.check.report().c_str());
    // Flushed before exitStatus writes to standard error, so that the summary comes before the
    // error lines.
    std::fflush(results());
    return writeFailure;
}

// The exit status, with the line that says why a scan failed.
int exitStatus(const Session &session, const ScanJob &job, const kdhost::ScanOutcome &out, const NamedEnd &end,
               const std::string &writeFailure, const ScanTallies &tallies, int sig)
{
    if (!writeFailure.empty()) std::fprintf(stderr, "kdusb: %s\n", writeFailure.c_str());
    // The order sets which cause is reported: a device that may still stream, an early end, a
    // failed write, the counter check, and last a signal. Each failure before the signal returns
    // kExitFailure, even after Ctrl-C.
    if (kdhost::mayStillStream(out.end)) {
        sayMayStillStream(session.number(), "it did not confirm the end of the scan");
        return kExitFailure;
    }
    if (!kdhost::endedAsAsked(out.end)) {
        std::fprintf(stderr, "kdusb: the scan ended early: %s\n", end.detail.c_str());
        return kExitFailure;
    }
    // The reason is already on standard error, from the top of this function.
    if (!writeFailure.empty()) return kExitFailure;
    if (job.options.checkCounter && !tallies.check.passed()) {
        std::fprintf(stderr, "kdusb: counter check %s\n", tallies.check.report().c_str());
        return kExitFailure;
    }
    return sig != 0 ? kExitSignalBase + sig
                    : kExitSuccess;  // a signal that came as the scan reached its end still counts
}

}  // namespace

int runScan(Session &session, const ScanJob &job)
{
    const kdhost::ScanPlan &p = job.plan;
    // The scan needs the device at the planned rate: program it unless this
    // session has just signed on at it.
    if (!session.rate() || *session.rate() != p.rate) session.setRate(job.rate);
    // CSV takes standard output, so the summary must go elsewhere or it would end up among the
    // samples. This has to come before anything is printed to results().
    if (job.options.out == "-") resultsToStandardError();
    const ScanSettings settings = fileSettings(session.device(), job);
    // From the file's start to the summary: a signal never ends kdusb with the
    // device streaming, and a closed pipe is a failed write, not SIGPIPE's death.
    SignalGuard guard;
    // Declared after the guard and so destroyed before it: the signals stay caught until the file
    // is closed. A refused output throws here, before the scan starts.
    const std::unique_ptr<SampleSink> sink = openSink(job, settings);
    ScanTallies tallies{{}, kdhost::CounterCheck(p.channels, p.tagged)};
    const kdhost::ScanOutcome out = scanToSink(session, job, *sink, tallies);
    // Read once, so that the named end, the summary and the exit status agree even if another
    // signal arrives meanwhile.
    const int sig = firstStopSignal();
    if (out.abandoned) abandon(session, *sink, out, sig);  // the scan thread still runs
    NamedEnd end;
    const std::string writeFailure = finishScan(session, job, *sink, out, tallies, sig, end);
    return exitStatus(session, job, out, end, writeFailure, tallies, sig);
}

}  // namespace kdusb

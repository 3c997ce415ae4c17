#include "scan_command.h"

#include <KD_USB2.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

#include "failure.h"
#include "progress_line.h"
#include "read_sizing.h"
#include "sample_sink.h"
#include "scan_checks.h"
#include "scan_runner.h"

namespace kdusb {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void onInterrupt(int)
{
    g_interrupted = 1;
}

// Ctrl-C (and SIGTERM) ask the scan to stop; the handlers reset themselves,
// so a second Ctrl-C ends the process at once.
class InterruptGuard {
public:
    InterruptGuard()
    {
        g_interrupted = 0;
        struct sigaction a {};
        a.sa_handler = onInterrupt;
        a.sa_flags = SA_RESETHAND;
        sigemptyset(&a.sa_mask);
        sigaction(SIGINT, &a, &oldInt_);
        sigaction(SIGTERM, &a, &oldTerm_);
    }
    ~InterruptGuard()
    {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }

private:
    struct sigaction oldInt_ {
    }, oldTerm_{};
};

std::string nowText()
{
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    return text;
}

ScanPlan plan(const ScanOptions &o, double rate)
{
    const int maxChannels = o.tagged ? 8 : 10;
    if (o.channels < 1 || o.channels > maxChannels)
        throw Failure("--channels " + std::to_string(o.channels) + " is outside 1 to " + std::to_string(maxChannels) +
                      (o.tagged ? " for a tagged scan" : ""));
    ScanPlan p;
    p.channels = o.channels;
    p.tagged = o.tagged;
    p.scanCode = o.scanCode.value_or(o.tagged ? kTaggedScanCode : kScanCode);
    p.rate = rate;
    if (o.packetsPerRead) {
        if (const std::string refusal = refusePacketsPerRead(*o.packetsPerRead, rate, o.tagged); !refusal.empty())
            throw Failure(refusal);
        p.packetsPerRead = *o.packetsPerRead;
    } else {
        p.packetsPerRead = derivePacketsPerRead(rate, o.tagged);
    }
    if (o.samples) {
        if (*o.samples == 0) throw Failure("--samples must be at least 1");
        p.samples = *o.samples;
    } else {
        if (!(o.seconds && *o.seconds > 0)) throw Failure("--seconds must be more than 0");
        const double groups = std::ceil(*o.seconds * rate / o.channels);  // whole scan groups
        p.samples = static_cast<uint64_t>(groups) * static_cast<uint64_t>(o.channels);
    }
    p.ringSamples = o.bufferSamples.value_or(defaultRingSamples(rate));
    if (p.ringSamples == 0) throw Failure("--buffer-samples must be at least 1");
    return p;
}

void printSummary(const ScanOptions &o, const ScanPlan &p, const ScanOutcome &out, const ChannelStats &stats,
                  uint16_t device, const std::string &format)
{
    std::printf("scan of device %u: %d channel%s%s at %g Hz, %d packets per read\n", device, p.channels,
                p.channels == 1 ? "" : "s", p.tagged ? " (tagged)" : "", p.rate, p.packetsPerRead);
    std::printf("samples   %llu (%llu per channel)\n", static_cast<unsigned long long>(out.samples),
                static_cast<unsigned long long>(out.samples / static_cast<uint64_t>(p.channels)));
    std::printf("duration  %.3f s\n", out.seconds);
    std::printf("rate      %.1f samples/s (device rate %g Hz)\n",
                out.seconds > 0 ? static_cast<double>(out.samples) / out.seconds : 0.0, p.rate);
    std::printf("channel   samples       min (V)       max (V)      mean (V)\n");
    for (const ChannelStats::Row &r : stats.rows())
        std::printf("%7u %9llu %13.7f %13.7f %13.7f\n", r.channel, static_cast<unsigned long long>(r.samples), r.min,
                    r.max, r.mean);
    std::printf("end       %s%s\n", endText(out.end, out.flags).c_str(), out.interrupted ? " (Ctrl-C)" : "");
    std::printf("overflow  %s\n", out.end == ScanEnd::deviceOverflow  ? "device buffer"
                                  : out.end == ScanEnd::localOverflow ? "host buffer"
                                                                      : "none");
    std::printf("file      %s (%s)\n", o.out.c_str(), format.c_str());
}

}  // namespace

std::string chooseFormat(const std::string &format, const std::string &path)
{
    if (!format.empty()) return format;
    auto endsWith = [&](const char *suffix) {
        const std::string s = suffix;
        return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
    };
    return endsWith(".h5") || endsWith(".hdf5") ? "hdf5" : "csv";
}

int runScanCommand(const ScanOptions &o)
{
    const double rate = achievableRate(o.connect.rate);
    const ScanPlan p = plan(o, rate);
    const std::string format = chooseFormat(o.format, o.out);

    Session session(o.connect);
    ScanSettings settings{session.number(), rate,          p.channels, p.tagged, p.packetsPerRead,
                          p.scanCode,       p.ringSamples, p.samples,  nowText()};
    std::unique_ptr<SampleSink> sink = format == "hdf5" ? makeHdf5Sink(o.out, settings) : makeCsvSink(o.out, settings);
    ChannelStats stats;
    CounterCheck check(p.channels, p.tagged);

    ScanOutcome out;
    {
        InterruptGuard guard;
        ProgressLine line(rate, p.samples, p.ringSamples);
        bool told = false;
        AllowPrintf(o.connect.verbose ? 1 : 0);
        session.debug();
        out = runScan(
            p,
            [&](const SampleBlock &b) {
                sink->write(b);
                stats.add(b);
                if (o.checkCounter) check.add(b);
            },
            [&](const ScanProgress &progress) { line.show(progress); },
            [&] {
                if (g_interrupted && !told) {
                    std::fputs("\nkdusb: stopping the scan (Ctrl-C again aborts at once)\n", stderr);
                    told = true;
                }
                return g_interrupted != 0;
            });
    }
    sink->finish({out.samples, endText(out.end, out.flags), out.flags.gotEndEcho});
    printSummary(o, p, out, stats, session.number(), format);
    if (o.checkCounter) std::printf("counter   %s\n", check.report().c_str());
    std::fflush(stdout);

    if (out.end != ScanEnd::requested) {
        std::fprintf(stderr, "kdusb: the scan ended early: %s\n", endText(out.end, out.flags).c_str());
        return 1;
    }
    if (o.checkCounter && !check.passed()) {
        std::fprintf(stderr, "kdusb: counter check %s\n", check.report().c_str());
        return 1;
    }
    return out.interrupted ? 130 : 0;
}

}  // namespace kdusb

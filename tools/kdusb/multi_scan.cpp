// SPDX-License-Identifier: MIT
// A scan of several devices: each device on a handle of its own, every
// stream started one right after the other (each start taken on
// CLOCK_MONOTONIC, the earliest the run's zero), then one reader thread per
// device taking its samples into its file and its counter check. The main
// thread watches the signals and shows the progress; a device that ends
// early, or a file that cannot be written, asks every other device to stop.
#include "multi_scan.h"

#include <KD_USB2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "exit_status.h"
#include "failure.h"
#include "handle_session.h"
#include "output.h"
#include "output_file.h"
#include "progress_line.h"
#include "sample_sink.h"
#include "scan_checks.h"
#include "scan_signals.h"

namespace kdusb {

using kdhost::Failure;
using kdhost::UsageError;

namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(50);  // how soon a signal is heard
constexpr auto kProgressInterval = std::chrono::milliseconds(200);

// What ended the scan of every device: nothing (each reached its end), a signal, or one device.
struct StopCause {
    enum class Kind { none, signal, device } kind = Kind::none;
    std::size_t device = 0;
    std::string why;  // "device2 ended early (device_gone)", "writing run.h5 failed: ...", "Ctrl-C"
};

// What ends the scan of every device: the first cause, a device's early end,
// a failed write or a signal; a second signal abandons the scan.
class RunStop {
public:
    void askForDevice(std::size_t device, const std::string &why) { ask({StopCause::Kind::device, device, why}); }
    void askForSignal(const std::string &why) { ask({StopCause::Kind::signal, 0, why}); }
    bool asked() const { return asked_.load(); }
    void abandon() { abandoned_.store(true); }
    bool abandoned() const { return abandoned_.load(); }
    StopCause cause() const
    {
        const std::lock_guard<std::mutex> hold(lock_);
        return cause_;
    }

private:
    void ask(const StopCause &cause)
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (asked_.load()) return;
        cause_ = cause;
        asked_.store(true);
    }

    std::atomic<bool> asked_{false}, abandoned_{false};
    mutable std::mutex lock_;
    StopCause cause_;
};

// One device of the scan, from its start to its summary row.
struct DeviceRun {
    DeviceRun(HandleSession &s, std::string n, const kdhost::ScanPlan &p)
        : session(s), name(std::move(n)), check(p.channels, p.tagged)
    {
    }
    HandleSession &session;
    std::string name;
    std::unique_ptr<SampleSink> sink;
    bool started = false;
    double clock = 0;   // its start on CLOCK_MONOTONIC
    double offset = 0;  // and on the run's clock
    kdhost::ScanOutcome out;
    kdhost::CounterCheck check;
    std::atomic<uint64_t> samples{0};  // taken so far, for the progress line
    std::atomic<uint32_t> waiting{0};
    std::atomic<bool> reading{false};
    std::thread reader;
    std::string writeFailure;
    NamedEnd end;
};

// Opens every device, in the order given; throws as one device's open does.
std::vector<std::unique_ptr<HandleSession>> openAll(const std::vector<kdhost::DeviceChoice> &choices,
                                                    const ConnectOptions &connect)
{
    std::vector<std::unique_ptr<HandleSession>> sessions;
    for (const kdhost::DeviceChoice &choice : choices)
        sessions.push_back(std::make_unique<HandleSession>(choice, connect.verbose));
    return sessions;
}

// Signs on and sets the rate of every device at once (each rate takes 2 s to
// settle); throws the first device's failure, in the order given.
void prepareAll(const std::vector<std::unique_ptr<HandleSession>> &sessions, const ConnectOptions &connect,
                const ScanJob &job)
{
    const Rate signOnRate = connect.rate ? *connect.rate : rateFor(kdhost::kDefaultRateHz);
    char waiting[160];
    std::snprintf(waiting, sizeof waiting, "kdusb: setting %zu devices to %.4f Hz: 2 s for the rate to settle...",
                  sessions.size(), job.plan.rate);
    const WaitNotice notice(waiting);
    std::vector<std::exception_ptr> failures(sessions.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < sessions.size(); ++i)
        threads.emplace_back([&, i] {
            try {
                sessions[i]->prepare(signOnRate, connect.signOn, job.rate);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        });
    for (std::thread &t : threads) t.join();
    for (const std::exception_ptr &f : failures)
        if (f) std::rethrow_exception(f);
}

// The files, created whole before any stream starts; throws Failure when one is refused.
void openSinks(std::vector<std::unique_ptr<DeviceRun>> &runs, const ScanJob &job)
{
    std::vector<std::string> names;
    std::vector<ScanSettings> settings;
    for (const auto &r : runs) {
        names.push_back(r->name);
        settings.push_back(fileSettings(r->session.device(), job));
        settings.back().sharedClock = true;
    }
    if (job.format == "hdf5") {
        std::vector<std::unique_ptr<SampleSink>> sinks =
            makeHdf5RunSinks(job.options.out, names, settings, job.options.force);
        for (std::size_t i = 0; i < runs.size(); ++i) runs[i]->sink = std::move(sinks[i]);
        return;
    }
    // Every path refused now, if at all: a refusal halfway would leave the first devices' files behind.
    for (const std::string &name : names) checkOutputPath(devicePath(job.options.out, name), job.options.force);
    for (std::size_t i = 0; i < runs.size(); ++i)
        runs[i]->sink = makeCsvSink(devicePath(job.options.out, names[i]), settings[i], job.options.force);
}

// Every stream started one right after the other; one that does not start stops the rest.
void startAll(std::vector<std::unique_ptr<DeviceRun>> &runs, const ScanJob &job, RunStop &stop)
{
    for (std::size_t i = 0; i < runs.size(); ++i) {
        DeviceRun &r = *runs[i];
        r.started = kdhost::startScan(job.plan, r.session.handle(), r.clock, r.out);
        if (!r.started) stop.askForDevice(i, r.name + " did not start");
    }
    double first = 0;
    bool any = false;
    for (const auto &r : runs)
        if (r->started) {
            first = any ? std::min(first, r->clock) : r->clock;
            any = true;
        }
    for (const auto &r : runs) {
        r->offset = r->started ? r->clock - first : 0.0;
        r->sink->setTimeOffset(r->offset);
    }
}

// One device's reader thread: its samples to its file and tallies until its stream ends.
void readDevice(DeviceRun &r, std::size_t index, const ScanJob &job, RunStop &stop)
{
    r.out = kdhost::drainScan(
        job.plan, r.session.handle(),
        [&](const kdhost::SampleBlock &b) {
            r.sink->write(b);
            if (job.options.checkCounter) r.check.add(b);
        },
        [&](const kdhost::ScanProgress &p) {
            r.samples.store(p.samples);
            r.waiting.store(p.waiting);
        },
        [&] {
            if (stop.abandoned()) return kdhost::Interrupt::abandon;
            if (!r.sink->failure().empty()) stop.askForDevice(index, r.sink->failure());
            return stop.asked() ? kdhost::Interrupt::stop : kdhost::Interrupt::none;
        });
    r.samples.store(r.out.samples);
    if (!r.out.abandoned && !kdhost::endedAsAsked(r.out.end))
        stop.askForDevice(index, r.name + " ended early (" + kdhost::endName(r.out.end) + ")");
    r.reading.store(false);
}

// The main thread while the devices are read: the signals heard, the progress shown.
void watch(std::vector<std::unique_ptr<DeviceRun>> &runs, const ScanJob &job, RunStop &stop)
{
    const kdhost::ScanPlan &p = job.plan;
    const auto n = static_cast<uint64_t>(runs.size());
    ProgressLine line(p.rate * static_cast<double>(n), p.samples * n, static_cast<uint32_t>(p.ringSamples * n));
    const auto start = std::chrono::steady_clock::now();
    auto nextProgress = start;
    bool told = false;
    for (;;) {
        const bool reading = std::any_of(runs.begin(), runs.end(), [](const auto &r) { return r->reading.load(); });
        if (!reading) return;
        std::this_thread::sleep_for(kWatchInterval);
        if (const int sig = firstStopSignal(); sig != 0 && !told) {
            sayStopping(sig);
            told = true;
            stop.askForSignal(stoppedBy(sig));
        }
        if (stopSignalCount() >= 2) stop.abandon();
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextProgress) {
            kdhost::ScanProgress sum{0, std::chrono::duration<double>(now - start).count(), 0};
            for (const auto &r : runs) {
                sum.samples += r->samples.load();
                sum.waiting += r->waiting.load();
            }
            line.show(sum);
            nextProgress = now + kProgressInterval;
        }
    }
}

// A device's end as its file and the summary name it. A device that another
// device's end (or a failed write) stopped says so.
NamedEnd runEnd(const DeviceRun &r, std::size_t index, const RunStop &stop, int sig)
{
    const StopCause cause = stop.cause();
    const bool byAnother = cause.kind == StopCause::Kind::device && cause.device != index;
    if (!byAnother) return nameEnd(r.out, r.writeFailure, cause.kind == StopCause::Kind::device ? 0 : sig);
    if (!r.started || r.out.end != KD_SCAN_END_REQUESTED || !r.writeFailure.empty())
        return nameEnd(r.out, r.writeFailure, 0);  // an end of its own
    const std::string confirmation =
        r.out.flags.gotEndEcho ? "the device confirmed the end" : "the device did not confirm the end";
    return {kdhost::endName(r.out.end), "stopped because " + cause.why + "; " + confirmation};
}

// A second signal while some scans still run: the files get their ends (a
// device that had ended, its own), then kdusb leaves at once.
[[noreturn]] void abandonAll(std::vector<std::unique_ptr<DeviceRun>> &runs, const RunStop &stop, int sig)
{
    const std::string by = sig == SIGINT ? "a second Ctrl-C" : "a second signal";
    for (std::size_t i = 0; i < runs.size(); ++i) {
        DeviceRun &r = *runs[i];
        ScanClose close{r.out.samples, "interrupted", "abandoned by " + by + " before the scan ended", false};
        if (!r.out.abandoned) {
            r.end = runEnd(r, i, stop, sig);
            close = {r.out.samples, r.end.name, r.end.detail, r.out.flags.gotEndEcho};
        }
        try {
            r.sink->finish(close);
        } catch (const Failure &e) {
            std::fprintf(stderr, "kdusb: %s\n", e.what());
        }
    }
    std::fflush(results());
    std::fputs("kdusb: scan abandoned; the files hold what was taken\n", stderr);
    for (const auto &r : runs) {
        if (r->out.abandoned)
            sayMayStillStream(r->session.number(), "the scan was abandoned before its end");
        else
            r->session.close();  // its stream is over: the device is let go cleanly
    }
    _exit(kExitSignalBase + sig);
}

void printSummary(const std::vector<std::unique_ptr<DeviceRun>> &runs, const ScanJob &job)
{
    const kdhost::ScanPlan &p = job.plan;
    std::FILE *f = results();
    std::string names;
    for (const auto &r : runs) names += (names.empty() ? "" : ", ") + r->name;
    std::fprintf(f, "scan of %zu devices (%s): %d channel%s%s at %g Hz, %d packets per read\n", runs.size(),
                 names.c_str(), p.channels, p.channels == 1 ? "" : "s", p.tagged ? " (tagged)" : "", p.rate,
                 p.packetsPerRead);
    std::fprintf(f, "rate      %g Hz at each device, all channels together; %g Hz per channel\n", p.rate,
                 p.rate / p.channels);
    if (job.rate.requested != p.rate) {
        if (job.options.scanRateAsked)
            std::fprintf(f, "asked     %g Hz per channel (%g Hz at the device); the achievable rate is %g Hz\n",
                         *job.options.scanRateAsked, job.rate.requested, p.rate);
        else
            std::fprintf(f, "asked     %g Hz at the device; the achievable rate is %g Hz\n", job.rate.requested,
                         p.rate);
    }
    double longest = 0, skew = 0;
    for (const auto &r : runs) {
        longest = std::max(longest, r->out.seconds);
        skew = std::max(skew, r->offset);
    }
    std::fprintf(f, "duration  %.3f s (the longest device's, from its start to its last read)\n", longest);
    std::fprintf(f, "skew      %.6f s from the first device's start to the last's\n", skew);
    for (const auto &r : runs) {
        std::fprintf(f, "%-9s %llu samples (%llu per channel) | start +%.6f s | end %s: %s", r->name.c_str(),
                     static_cast<unsigned long long>(r->out.samples),
                     static_cast<unsigned long long>(r->out.samples / static_cast<uint64_t>(p.channels)), r->offset,
                     r->end.name.c_str(), r->end.detail.c_str());
        if (job.options.checkCounter) std::fprintf(f, " | counter %s", r->check.report().c_str());
        std::fputc('\n', f);
    }
    if (job.format == "hdf5") {
        std::fprintf(f, "file      %s (hdf5, a group per device)\n", job.options.out.c_str());
    } else {
        std::string paths;
        for (const auto &r : runs) paths += (paths.empty() ? "" : ", ") + devicePath(job.options.out, r->name);
        std::fprintf(f, "files     %s (csv, a file per device)\n", paths.c_str());
    }
}

// The exit status, with the lines that say why the scan failed (as for one device).
int exitStatus(const std::vector<std::unique_ptr<DeviceRun>> &runs, const ScanJob &job, int sig)
{
    std::set<std::string> said;
    for (const auto &r : runs)
        if (!r->writeFailure.empty() && said.insert(r->writeFailure).second)
            std::fprintf(stderr, "kdusb: %s\n", r->writeFailure.c_str());
    bool stillStreaming = false, early = false, counter = false;
    for (const auto &r : runs)
        if (kdhost::mayStillStream(r->out.end)) {
            sayMayStillStream(r->session.number(), "it did not confirm the end of the scan");
            stillStreaming = true;
        }
    if (stillStreaming) return kExitFailure;
    for (const auto &r : runs)
        if (!kdhost::endedAsAsked(r->out.end)) {
            std::fprintf(stderr, "kdusb: the scan of %s ended early: %s\n", r->name.c_str(), r->end.detail.c_str());
            early = true;
        }
    if (early || !said.empty()) return kExitFailure;
    for (const auto &r : runs)
        if (job.options.checkCounter && !r->check.passed()) {
            std::fprintf(stderr, "kdusb: %s: counter check %s\n", r->name.c_str(), r->check.report().c_str());
            counter = true;
        }
    if (counter) return kExitFailure;
    return sig != 0 ? kExitSignalBase + sig : kExitSuccess;
}

}  // namespace

std::vector<std::string> runNames(const std::vector<kdhost::DeviceInfo> &devices)
{
    std::vector<std::string> names;
    std::set<uint16_t> seen;
    for (const kdhost::DeviceInfo &d : devices) {
        // Appended piece by piece: GCC 12 at -O3 takes "-" + to_string() for an overlapping copy (-Wrestrict).
        std::string name = "device";
        name += std::to_string(d.number);
        if (!seen.insert(d.number).second) {
            name += '-';
            name += std::to_string(d.bus);
            name += '-';
            name += std::to_string(d.address);
        }
        names.push_back(name);
    }
    return names;
}

std::string devicePath(const std::string &out, const std::string &name)
{
    const std::size_t slash = out.rfind('/');
    const std::size_t dot = out.rfind('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) && dot > 0;
    if (!hasExtension) return out + "-" + name;
    return out.substr(0, dot) + "-" + name + out.substr(dot);
}

void checkRunScan(const std::vector<kdhost::DeviceChoice> &choices, const ScanJob &job)
{
    if (job.options.out == "-")
        throw UsageError("--out - streams one device's CSV: a scan of several devices writes files");
    for (std::size_t i = 0; i < choices.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (kdhost::describe(choices[i]) == kdhost::describe(choices[j]))
                throw UsageError("--device: " + kdhost::describe(choices[i]) + " is given twice");
    if (job.format == "hdf5") {
        checkOutputPath(job.options.out, job.options.force);
        return;
    }
    // The names by number come once the devices are open; the paths by the
    // numbers asked for are checked now, the rest when their files are made.
    for (const kdhost::DeviceChoice &c : choices)
        if (c.kind == kdhost::DeviceChoice::Kind::number)
            checkOutputPath(devicePath(job.options.out, "device" + std::to_string(c.number)), job.options.force);
}

int runMultiScan(const std::vector<kdhost::DeviceChoice> &choices, const ConnectOptions &connect, const ScanJob &job)
{
    AllowPrintf(connect.verbose ? 1 : 0);
    const std::vector<std::unique_ptr<HandleSession>> sessions = openAll(choices, connect);
    prepareAll(sessions, connect, job);
    std::vector<kdhost::DeviceInfo> devices;
    for (const auto &s : sessions) devices.push_back(s->device());
    const std::vector<std::string> names = runNames(devices);
    std::vector<std::unique_ptr<DeviceRun>> runs;
    for (std::size_t i = 0; i < sessions.size(); ++i)
        runs.push_back(std::make_unique<DeviceRun>(*sessions[i], names[i], job.plan));
    // From the files' start to the summary: a signal never ends kdusb with a device streaming.
    SignalGuard guard;
    openSinks(runs, job);
    RunStop stop;
    startAll(runs, job, stop);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        DeviceRun &r = *runs[i];
        if (!r.started) continue;
        r.reading.store(true);
        r.reader = std::thread([&r, i, &job, &stop] { readDevice(r, i, job, stop); });
    }
    watch(runs, job, stop);
    for (const auto &r : runs)
        if (r->reader.joinable()) r->reader.join();
    const int sig = firstStopSignal();
    if (std::any_of(runs.begin(), runs.end(), [](const auto &r) { return r->out.abandoned; }))
        abandonAll(runs, stop, sig);
    for (std::size_t i = 0; i < runs.size(); ++i) {
        DeviceRun &r = *runs[i];
        r.writeFailure = r.sink->failure();
        r.end = runEnd(r, i, stop, sig);
        try {
            r.sink->finish({r.out.samples, r.end.name, r.end.detail, r.out.flags.gotEndEcho});
        } catch (const Failure &e) {
            if (r.writeFailure.empty()) r.writeFailure = e.what();
        }
    }
    printSummary(runs, job);
    std::fflush(results());
    return exitStatus(runs, job, sig);
}

}  // namespace kdusb

// SPDX-License-Identifier: MIT
// kdusb: the family's devices from the shell.
#include <CLI/CLI.hpp>

#include <KD_USB2.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "constants.h"
#include "exit_status.h"
#include "failure.h"
#include "library_version.h"
#include "multi_scan.h"
#include "operations.h"
#include "output.h"
#include "output_file.h"
#include "run_file.h"
#include "scan_command.h"
#include "scan_runner.h"
#include "signon.h"

namespace {

using namespace kdusb;
using kdhost::Failure;
using kdhost::UsageError;

std::string versionText()
{
    // The size is passed to snprintf, so a long library version would be cut short instead of
    // running past the array.
    char text[160];
    std::snprintf(text, sizeof text, "kdusb %s (libKD_USB2 %s), device vendor id 0x%04x", KDUSB_VERSION,
                  kdhost::libraryVersion().c_str(), static_cast<unsigned>(DEVICE_VENDOR_ID));
    return text;
}

// Worked at 1000 Hz: ten reads of P plain packets hold 10 x P x 10 samples, and 100 P / 1000 < 4
// gives P < 40, so 39 is the most; tagged, 75 P / 1000 < 4 allows 53. This is only the text of the
// rule; the value goes on to prepareScan unchecked by this file.
const char *const kPacketsHelp =
    "32-byte packets per scan read, 1 to 255. Default: derived from the rate, about 10 ms of data per read. "
    "The ten reads in flight must hold less than 4 s of data (10 x packets x samples per packet / rate < 4 s; "
    "a packet holds 10 samples, or 7.5 tagged ones), so that each finishes within its 8 s time-out; a value "
    "breaking this is refused.";

// The footer a Subcommand row gets unless it names its own. "Before or after" holds because both
// parsers, main's and LineCommand's, call fallthrough(), which hands an option the subcommand
// doesn't know to the parent.
const char *const kCommonOptions =
    "Common options, before or after the subcommand: --device N|BUS:ADDRESS|serial=TEXT, --rate HZ, --signon, "
    "--verbose (see kdusb --help).";

// One command line, or one line of a run file.
struct Cli {
    // Kept as typed and parsed by deviceChoices or connectOptions. Empty in every line of a run,
    // since defineGlobals doesn't offer --device there.
    std::vector<std::string> devices;  // --device, once for every command; scan takes several
    // The number as given; checkCommand converts it into `rate`. Unset means that no --rate was
    // given, which rateInForce and scanRate must tell apart from the default rate.
    std::optional<double> rateHz;
    bool signOn = false;
    bool verbose = false;
    bool json = false;
    std::optional<unsigned> readChannel;
    // Text, not a number, so that parseByte can take the 0x and 0b forms.
    std::string byteText;
    double volts = 0;
    unsigned channel = 0;
    std::string calibration;
    double rateRequest = 0;
    // Keeps rateAct from asking for a session, and LineCommand::setsRate from reporting a new rate
    // to the run.
    bool calculateOnly = false;
    std::string runFile;
    ScanOptions scan;
    std::string samples, bufferSamples, scanCode;  // parsed by kdusb, not CLI11 (see scanOptions)
    std::optional<double> scanRateHz;              // scan --scan-rate

    // Made by the subcommand's check, before any device is touched.
    std::optional<Rate> rate;  // --rate
    unsigned byte = 0;         // digout's VALUE
    Rate rateAsked;            // rate's HZ
    // Set by scanCheck and dereferenced without a test by scanAct, so the check must have run
    // first.
    std::optional<ScanJob> job;
};

// CLI11's conversions skip blanks before and after a number: a value with a
// blank is refused instead, as a typo would be.
const CLI::Validator kNoBlank(
    [](std::string &value) {
        // CLI11 accepts the value when the returned text is empty and otherwise uses the text as
        // its error message. The validator sees the word as typed, before conversion, which is the
        // only point where the blank is still there.
        return value.find_first_of(" \t\n\r\f\v") == std::string::npos ? std::string()
                                                                       : "'" + value + "' holds a blank";
    },
    "");

// What a command's checks take from the commands before it: the rate in
// force (the command line's --rate; in a run, the run's).
struct RunState {
    // Unset for a single command from the shell, so that its rate falls back to the default;
    // LineCommand::check fills it from the run.
    std::optional<Rate> rate;
};

// Runs the command of one parsed line. `session` is the run's device, or null:
// then the command opens its own when it needs one.
class Context {
public:
    // `shared` is borrowed, not owned: it may be null, and otherwise must outlive this Context.
    Context(ConnectOptions connect, Session *shared) : connect_(std::move(connect)), shared_(shared) {}
    Session &session()
    {
        // A run's session comes before everything in connect_, so changing connect() has no effect
        // on the session returned here.
        if (shared_) return *shared_;
        // Opened at the first call and kept until the Context goes. A command that never calls
        // session(), such as rate --calculate, therefore opens no device here, and changes to
        // connect() count only when made before that first call.
        if (!own_) own_ = std::make_unique<Session>(connect_);
        return *own_;
    }
    bool shared() const { return shared_ != nullptr; }
    // A mutable reference, because signonAct still has to alter the options before the session is
    // opened.
    ConnectOptions &connect() { return connect_; }

private:
    ConnectOptions connect_;
    Session *shared_;
    std::unique_ptr<Session> own_;
};

// Each --device as it names a device; throws UsageError.
std::vector<kdhost::DeviceChoice> deviceChoices(const Cli &c)
{
    // The choices keep the order of the command line, and the first text that doesn't parse ends
    // the loop by its exception.
    std::vector<kdhost::DeviceChoice> choices;
    for (const std::string &d : c.devices) choices.push_back(kdhost::parseDeviceChoice(d));
    return choices;
}

// The rate a command runs at: its own --rate, else the one in force, else the default.
Rate rateInForce(const Cli &c, const RunState &state)
{
    // With 2000 Hz in force in a run, a line with --rate 500 gets 500 and a line without gets
    // 2000; a lone command without --rate gets the default. c.rate is read here, not c.rateHz, so
    // checkCommand must have converted it already.
    if (c.rate) return *c.rate;
    return state.rate ? *state.rate : rateFor(kdhost::kDefaultRateHz);
}

// The scan's options with the values kdusb parses itself: CLI11 would take
// -5 as 2^64-5, clamp what is larger than 2^64-1, and read 010 as octal.
ScanOptions scanOptions(const Cli &c)
{
    // Works on a copy, so the parsed command line stays as it was.
    ScanOptions o = c.scan;
    // An empty text counts as an option not given, and the field then keeps what ScanOptions
    // starts with.
    if (!c.samples.empty()) o.samples = parseCount(c.samples, "--samples");
    if (!c.bufferSamples.empty()) o.bufferSamples = parseCount(c.bufferSamples, "--buffer-samples");
    if (!c.scanCode.empty()) {
        // The bound is the largest 32-bit int, which is what lets the cast to int below keep the
        // value.
        const auto code = parseWhole(c.scanCode, 0x7FFFFFFF);
        if (!code) throw UsageError("--scan-code " + c.scanCode + " is not a scan code" + kdhost::kScanCodeRule);
        o.scanCode = static_cast<int>(*code);  // planScan refuses the command codes
    }
    return o;
}

// Declared ahead because of a circle: kSubcommands needs runAct's address, while runAct's body
// needs RunTable and LineCommand, which look commands up in kSubcommands.
int runAct(Cli &c, Context &ctx);

// ---- the subcommands: options, checks made before any device is touched, action

void noOptions(CLI::App &, Cli &) {}
// Stands in the table for commands with nothing to convert, so that checkCommand can call every
// row's check without a null test.
void noCheck(Cli &, RunState &) {}

void listOptions(CLI::App &sub, Cli &c)
{
    sub.add_flag("--json", c.json, "Print the list as JSON");
}
// Leaves the Context alone, so no Session is opened through it for the list.
int listAct(Cli &c, Context &)
{
    runList(c.json);
    return kExitSuccess;
}

// Stores the resolved rate back into c.rate, where three others rely on it: signonAct dereferences
// it, connectOptions copies it and LineCommand::setsRate reports it to the run.
void signonCheck(Cli &c, RunState &state)
{
    c.rate = rateInForce(c, state);
}
int signonAct(Cli &c, Context &ctx)
{
    // In a run the session is already open, so it is told to sign on. From the shell there is none
    // yet, so the sign-on is requested through the connect options and takes place as part of
    // opening it.
    if (ctx.shared()) {
        ctx.session().signOn(*c.rate);
    } else {
        // Must come before ctx.session() below: the Session is built from these options, and later
        // changes would not reach it.
        ctx.connect().signOn = true;
        ctx.connect().rate = c.rate;
    }
    Session &s = ctx.session();
    std::fprintf(results(), "device %u signed on at %.4f Hz\n", s.number(), *s.rate());
    return kExitSuccess;
}

void readOptions(CLI::App &sub, Cli &c)
{
    // Optional, so that runRead can tell "no channel given" from channel 0.
    sub.add_option("--channel", c.readChannel, "Select this channel first (0 to 15)")
        ->check(kNoBlank)
        ->check(CLI::Range(0u, kdhost::kMaxChannel));
}
int readAct(Cli &c, Context &ctx)
{
    runRead(ctx.session(), c.readChannel);
    return kExitSuccess;
}

int diginAct(Cli &, Context &ctx)
{
    runDigin(ctx.session());
    return kExitSuccess;
}

void digoutOptions(CLI::App &sub, Cli &c)
{
    sub.add_option("VALUE", c.byteText, "0 to 255, or 0x.. hexadecimal, or 0b.. binary")->required();
}
// Converting here rather than in digoutAct refuses a bad value before a device is opened.
void digoutCheck(Cli &c, RunState &)
{
    c.byte = parseByte(c.byteText, "VALUE");
}
int digoutAct(Cli &c, Context &ctx)
{
    runDigout(ctx.session(), c.byte);
    return kExitSuccess;
}

void dacOptions(CLI::App &sub, Cli &c)
{
    // The help's example in numbers: 5.0009 x 3276 is 16382.9, truncated to code 16382, and 16382
    // / 3276 is 5.0006 V.
    sub.add_option("VOLTS", c.volts,
                   "0 to 5.00092 V (the top code, 16383). The DAC steps by 1/3276 V and a request is truncated "
                   "to a step: 5.0009 sets 5.0006 V (code 16382)")
        ->required()
        ->check(kNoBlank)
        ->allow_extra_args(false);
}
// Only checks: c.volts stays in volts, and runDac is given the same number.
void dacCheck(Cli &c, RunState &)
{
    checkDacVolts(c.volts);
}
int dacAct(Cli &c, Context &ctx)
{
    runDac(ctx.session(), c.volts);
    return kExitSuccess;
}

void channelOptions(CLI::App &sub, Cli &c)
{
    sub.add_option("N", c.channel, "0 to 15")->required()->check(kNoBlank)->check(CLI::Range(0u, kdhost::kMaxChannel));
}
int channelAct(Cli &c, Context &ctx)
{
    runChannel(ctx.session(), c.channel);
    return kExitSuccess;
}

void calibrateOptions(CLI::App &sub, Cli &c)
{
    sub.add_option("KIND", c.calibration, "system, offset or fullscale")
        ->required()
        ->check(CLI::IsMember({"system", "offset", "fullscale"}));
}
int calibrateAct(Cli &c, Context &ctx)
{
    runCalibrate(ctx.session(), c.calibration);
    return kExitSuccess;
}

void rateOptions(CLI::App &sub, Cli &c)
{
    // A value of its own, apart from the common --rate: this one ends in rateAsked, the other in
    // `rate`.
    sub.add_option("HZ", c.rateRequest, "Requested rate, 37.5 to 307200 Hz")->required()->check(kNoBlank);
    sub.add_flag("--calculate", c.calculateOnly, "Only compute the achievable rate; no device needed");
}
void rateCheck(Cli &c, RunState &)
{
    // Done with or without --calculate, so rateAct has its result ready in both cases and needs no
    // device to print it.
    c.rateAsked = rateFor(c.rateRequest);
}
int rateAct(Cli &c, Context &ctx)
{
    if (c.calculateOnly)
        std::fprintf(results(), "%.4f\n", c.rateAsked.achievable);
    else
        runRate(ctx.session(), c.rateAsked);
    return kExitSuccess;
}

// Shares its name with the function above that returns a ScanOptions; the pointer type in
// Subcommand::options picks this one for the table. Options bound to c.scan are converted by
// CLI11, those bound to c.samples, c.bufferSamples and c.scanCode remain text for the other
// function.
void scanOptions(CLI::App &scan, Cli &c)
{
    scan.add_option("-c,--channels", c.scan.channels, "Channels to scan, 1 to 10 (1 to 8 tagged)")
        ->required()
        ->check(kNoBlank);
    scan.add_flag("--tagged", c.scan.tagged, "Tagged samples: each carries its channel number");
    CLI::Option_group *length =
        scan.add_option_group("length", "How long to scan (at most one; neither: until Ctrl-C)");
    length->add_option("-t,--seconds", c.scan.seconds, "Scan this long, in seconds of device time (at most 1e9)")
        ->check(kNoBlank);
    length->add_option("-n,--samples", c.samples, "Scan this many samples (all channels together)")->check(kNoBlank);
    // None or one of the group: giving both --seconds and --samples is a parse error, so later
    // code needs no rule for which limit wins.
    length->require_option(0, 1);
    scan.add_option("--packets-per-read", c.scan.packetsPerRead, kPacketsHelp)->check(kNoBlank);
    // Goes to c.scanRateHz, not into c.scan: scanRate needs it to work out the device's rate, and
    // scanCheck then copies it into the options.
    scan.add_option("--scan-rate", c.scanRateHz,
                    "Sample rate per channel, in Hz: the device runs at this times --channels (instead of --rate, "
                    "which counts all channels together)")
        ->check(kNoBlank);
    scan.add_option("-o,--out", c.scan.out,
                    "Output file: .csv, .h5 or .hdf5 (in any case), or another name with --format; - streams CSV to "
                    "standard output (the summary then goes to standard error)")
        ->required();
    scan.add_flag("-f,--force", c.scan.force,
                  "Replace the output file if it exists (without this, an existing file is refused and left as it "
                  "is); the new file takes its place only once it has been created");
    scan.add_option("--format", c.scan.format, "csv or hdf5 (default: from the file's extension)")
        ->check(CLI::IsMember({"csv", "hdf5"}));
    scan.add_option("--layout", c.scan.layout,
                    "CSV layout: long (default: one line per sample, sample,channel,raw,volts) or wide (one line "
                    "per scan group: time in seconds, then each channel in volts)")
        ->check(CLI::IsMember({"long", "wide"}));
    scan.add_option("--compress", c.scan.compress,
                    "HDF5 compression of the datasets' chunks: gzip, or lzf where the HDF5 library has its filter "
                    "(default: none)")
        ->check(CLI::IsMember({"gzip", "lzf", "none"}));
    scan.add_flag("--check-counter", c.scan.checkCounter,
                  "Check against the simulated device's counter signal (kdusb-sim --signal counter) that no "
                  "sample was lost, repeated or changed");
    scan.add_option("--trigger", c.scan.trigger,
                    "Take captures around a trigger instead of the whole run: 'chN>V' or 'chN<V' (a level, in "
                    "volts, on the Nth channel of the scan group), 'chN rises V', 'chN falls V' or 'chN crosses V' "
                    "(an edge), 'digin' or 'digin:MASK' (a change of the digital inputs, read until it comes, "
                    "starts the scan); --seconds and --samples then bound the device's stream, captured or not");
    scan.add_option("--hysteresis", c.scan.hysteresis,
                    "Volts the signal must go back across the level before the trigger counts again (default 0)");
    scan.add_option("--pretrigger", c.scan.pretrigger,
                    "Samples of each capture before the trigger's scan group, all channels together, or seconds "
                    "as 0.1s (default 0); they must fit in --buffer-samples")
        ->check(kNoBlank);
    scan.add_option("--posttrigger", c.scan.posttrigger,
                    "Samples of each capture from the trigger's scan group on, or seconds as 0.04s (default 0.1s)")
        ->check(kNoBlank);
    scan.add_option("--captures", c.scan.captures,
                    "Captures to take, the trigger re-armed after each (default 1; 0: until Ctrl-C or the limit)")
        ->check(kNoBlank);
    scan.add_option("--buffer-samples", c.bufferSamples,
                    "Samples in the host's ring buffer (default: 4 s of data, at least 65536; at least one read, "
                    "at most half the machine's memory)")
        ->check(kNoBlank);
    scan.add_option("--scan-code", c.scanCode,
                    "Scan start code sent to the device: a byte that is no command code (default 0xf0, tagged 0x8d; "
                    "0x8d to 0x8f tagged only)")
        ->group("");
}
// The scan's rate: --scan-rate times the channels, or the rate in force.
Rate scanRate(const Cli &c, const RunState &state)
{
    // Without --scan-rate the scan follows the same order as other commands. A rate in force in a
    // run is no conflict with --scan-rate, which simply replaces it for this scan; only a --rate
    // on the same line is refused below.
    if (!c.scanRateHz) return rateInForce(c, state);
    if (c.scan.channels < 1 || c.scan.channels > kdhost::kMaxScanChannels)
        return rateInForce(c, state);  // refused next
    if (c.rateHz)
        throw UsageError("--scan-rate and --rate both give the scan's rate: give one (--scan-rate per channel, "
                         "--rate all channels together)");
    const double perChannel = *c.scanRateHz;
    // The device's rate counts all channels together: 100 Hz each on 4 channels asks for 400 Hz,
    // while 5 Hz each gives 20 Hz, below the 37.5 Hz minimum, and is refused.
    const double device = perChannel * c.scan.channels;
    // Written as negated "in range" tests so that a NaN is refused too: every comparison with it
    // is false, and tests for "too small" or "too large" would let it pass.
    if (!(perChannel > 0) || !(device >= kdhost::kMinRateHz && device <= kdhost::kMaxRateHz)) {
        // The message names both rates and the channel count, since the number out of range is the
        // product, which the user never typed.
        char text[200];
        std::snprintf(text, sizeof text,
                      "--scan-rate %g Hz with %d channel%s is %g Hz at the device, outside its range, %g to %g Hz",
                      perChannel, c.scan.channels, c.scan.channels == 1 ? "" : "s", device, kdhost::kMinRateHz,
                      kdhost::kMaxRateHz);
        throw UsageError(text);
    }
    return rateFor(device);
}

void scanCheck(Cli &c, RunState &state)
{
    // The local copy gathers everything prepareScan needs; from here on the scan is described by
    // c.job, not by c.scan.
    ScanOptions o = scanOptions(c);
    o.scanRateAsked = c.scanRateHz;
    c.job = prepareScan(o, scanRate(c, state));
    // Before the rate step, which takes seconds.
    if (c.devices.size() > 1)
        checkRunScan(deviceChoices(c), *c.job);
    else
        checkOutputPath(c.job->options.out, c.job->options.force);
}
// Splits on the same condition as scanCheck, and the two must stay alike: the output was checked
// for one form or the other. The branch for several devices never calls ctx.session(), as a
// Context holds a single device; it passes on the choices and the connect options instead.
int scanAct(Cli &c, Context &ctx)
{
    if (c.devices.size() > 1) return runMultiScan(deviceChoices(c), ctx.connect(), *c.job);
    return runScan(ctx.session(), *c.job);
}

void runOptions(CLI::App &sub, Cli &c)
{
    sub.add_option("FILE", c.runFile, "The file of commands, or - for standard input")->required();
}

// One subcommand: a new one is a row here (and its words in kdusb.bash-completion).
struct Subcommand {
    // Also the key by which subcommandNamed finds the row, and compared as text in checkCommand
    // ("scan") and LineCommand ("scan", "signon", "rate"): renaming a row means changing those
    // too.
    const char *name;
    const char *help;
    void (*options)(CLI::App &, Cli &);
    void (*check)(Cli &, RunState &);  // converts and checks the values; throws UsageError
    int (*act)(Cli &, Context &);      // returns the exit status
    // This and inRunFile have defaults, so most rows leave them out. They are filled by position:
    // the `run` row has to spell out the footer to reach the flag after it.
    const char *footer = kCommonOptions;
    // False for `run` alone, which keeps a run file from starting another run.
    bool inRunFile = true;
};

const char *const kScanFooter =
    "Common options, before or after the subcommand: --device N|BUS:ADDRESS|serial=TEXT, --rate HZ, --signon, "
    "--verbose (see kdusb --help).\nThe scan programs the rate (--rate, default 1000 Hz) without a sign-on unless "
    "the device needs one.\nExit status: 0 when the scan ran to its end; 130 after Ctrl-C, 143 after SIGTERM, 129 "
    "after SIGHUP, 141 after SIGPIPE (each stops the scan cleanly); 1 when it ended early, overflowed, was not "
    "confirmed by the device (which may still be streaming), failed the counter check or could not write its "
    "output (which stops it at once), or when its output exists (without --force) or is being written by another "
    "program; 2 for a value out of range.\nThe end in the summary and the files: the library's name (sample_count, "
    "local_overflow, device_overflow, read_time_limit, usb_error, device_gone, start_refused, unconfirmed_end, "
    "...), or interrupted (a signal) or write_failed.";

// The order of the rows is the order in which the commands are registered and listed by
// subcommandList.
const Subcommand kSubcommands[] = {
    {"list", "List the devices of the family: number, bus, address, port, serial, firmware, holder, product",
     listOptions, noCheck, listAct},
    {"signon", "Sign on (port reset: outputs, DAC and channel go back to power-on) at --rate HZ", noOptions,
     signonCheck, signonAct},
    {"read", "Read one conversion, in volts", readOptions, noCheck, readAct},
    {"digin", "Read the four digital inputs", noOptions, noCheck, diginAct},
    {"digout", "Set the digital outputs", digoutOptions, digoutCheck, digoutAct},
    {"dac", "Set the analog output", dacOptions, dacCheck, dacAct},
    {"channel", "Select the input channel", channelOptions, noCheck, channelAct},
    {"calibrate", "Run an on-board calibration", calibrateOptions, noCheck, calibrateAct},
    {"rate", "Program a sample rate (no sign-on) and print the achievable rate", rateOptions, rateCheck, rateAct},
    {"scan",
     "Scan channels continuously into a CSV or HDF5 file; with several --device, all of them at once (one HDF5 "
     "file, a group per device, or a CSV file per device)",
     scanOptions, scanCheck, scanAct, kScanFooter},
    {"run",
     "Run the commands of FILE (- for standard input), one a line, # comments, on one device; stops at the first "
     "failure",
     runOptions, noCheck, runAct, kCommonOptions, false},
};

// Returns a reference into the constant table, so callers may keep its address, as LineCommand
// does.
const Subcommand &subcommandNamed(const std::string &name)
{
    for (const Subcommand &s : kSubcommands)
        if (name == s.name) return s;
    // A fault in the program rather than in the input: the names passed in come from CLI11, which
    // knows only those defineCommands registered from this same table.
    throw std::logic_error("no subcommand " + name);
}

// The options are bound to the members of `c` by reference: `c` must stay in place until parsing
// is done, and it holds the values after the parser itself is gone.
void defineCommands(CLI::App &app, Cli &c, bool inRunFile)
{
    for (const Subcommand &s : kSubcommands) {
        if (inRunFile && !s.inRunFile) continue;
        CLI::App *sub = app.add_subcommand(s.name, s.help);
        s.options(*sub, c);
        sub->footer(s.footer);
    }
}

void defineGlobals(CLI::App &app, Cli &c, bool inRunFile)
{
    app.add_option("-r,--rate", c.rateHz,
                   "Sample rate in Hz for a sign-on or a scan, all channels together, 37.5 to 307200 (default 1000)")
        ->check(kNoBlank);
    if (inRunFile) return;  // the run's device and sign-on hold for every line
    // A vector option would by default take every word that follows. With extra arguments off each
    // --device takes one, so in "-d 1 scan" the word scan is still the subcommand; TakeAll then
    // collects the repeated ones.
    app.add_option("-d,--device", c.devices,
                   "Which device: its number, BUS:ADDRESS, or serial=TEXT (default: the first of the family). "
                   "scan takes several (-d 1 -d 2 ...): they scan at once, at one rate, into one HDF5 file (a "
                   "group per device) or a CSV file per device (RUN-device1.csv, ...)")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_flag("--signon", c.signOn, "Sign on first even if the device is signed on already (resets its settings)");
    app.add_flag("-v,--verbose", c.verbose, "Show the library's diagnostics on standard error");
}

// The first word that is neither an option nor an option's value, when it is
// not a subcommand: CLI11's own message would not say so.
std::optional<std::string> unknownSubcommand(const std::vector<std::string> &words)
{
    // Called only once parsing has failed, to find a better message. For "-d 1 scna" it steps over
    // -d and its value 1 and returns scna.
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string &w = words[i];
        // The options here are the global ones that take a separate value; a new one must be
        // added, or its value would be reported as an unknown subcommand. The form --rate=500 is a
        // single word and is passed over by the test for a leading dash.
        if (w == "--device" || w == "-d" || w == "--rate" || w == "-r") {
            ++i;
            continue;
        }
        if (w.starts_with("-")) continue;
        // A known name ends the search: the mistake then lies elsewhere, and CLI11's message is
        // the one to show.
        for (const Subcommand &known : kSubcommands)
            if (w == known.name) return std::nullopt;
        return w;
    }
    return std::nullopt;
}

std::string subcommandList()
{
    std::string text;
    // Gives "list, signon, read" and so on. The std::string around the name is needed, as two C
    // strings cannot be joined with +.
    for (const Subcommand &s : kSubcommands) text += (text.empty() ? "" : ", ") + std::string(s.name);
    return text;
}

// The parsed command's own checks: its --rate converted, its values checked.
void checkCommand(const Subcommand &sub, Cli &c, RunState &state)
{
    if (c.devices.size() > 1 && std::string(sub.name) != "scan")
        throw UsageError("--device is given " + std::to_string(c.devices.size()) +
                         " times: only scan takes several "
                         "devices (see kdusb " +
                         sub.name + " --help)");
    // Has to precede sub.check: signonCheck and scanCheck read c.rate through rateInForce and
    // would otherwise miss the command's own --rate.
    if (c.rateHz) c.rate = rateFor(*c.rateHz);
    sub.check(c, state);
}

// To be called after checkCommand, since it copies c.rate, which is set there and by signonCheck.
ConnectOptions connectOptions(const Cli &c)
{
    ConnectOptions o;
    // With several devices the field stays at its default; scanAct hands their choices to
    // runMultiScan separately.
    if (c.devices.size() == 1) o.device = kdhost::parseDeviceChoice(c.devices.front());
    o.rate = c.rate;
    o.signOn = c.signOn;
    o.verbose = c.verbose;
    return o;
}

// A line of a run: its own options, parsed by the table of a run's lines.
class LineCommand final : public RunCommand {
public:
    // The parser lives only as long as this constructor. What remains is c_, filled through the
    // bound references, and sub_, which points into the constant table.
    explicit LineCommand(const std::string &words)
    {
        CLI::App app{"kdusb run line"};
        app.require_subcommand(1);
        app.fallthrough();
        defineGlobals(app, c_, true);
        defineCommands(app, c_, true);
        try {
            // The false says that the text starts with the line's first word, not with a program
            // name.
            app.parse(words, false);
        } catch (const CLI::ParseError &e) {
            // Turned into the type that kdusb's own checks throw, so that the run's code need not
            // know CLI11.
            throw UsageError(e.what());
        }
        // front() is there because require_subcommand(1) makes a line without a subcommand fail in
        // parse.
        sub_ = &subcommandNamed(app.get_subcommands().front()->get_name());
    }
    std::string name() const override { return sub_->name; }
    // The path and whether it may be replaced, as written on the line; needs only the parsing, not
    // check().
    std::optional<std::pair<std::string, bool>> output() const override
    {
        if (name() != "scan") return std::nullopt;
        return std::pair{c_.scan.out, c_.scan.force};
    }
    void check(const std::optional<Rate> &rateInForce) override
    {
        // A state for this line alone: a change of rate reaches the following lines through
        // setsRate, not through this object.
        RunState state{rateInForce};
        checkCommand(*sub_, c_, state);
    }
    // Meaningful only after check(), which fills both c_.rate and c_.rateAsked. With --calculate
    // the device is not touched, so the rate in force stays; the remaining commands, scan
    // included, report none.
    std::optional<Rate> setsRate() const override
    {
        if (name() == "signon") return c_.rate;
        if (name() == "rate" && !c_.calculateOnly) return c_.rateAsked;
        return std::nullopt;
    }
    int act(Session &session, const ConnectOptions &connect) override
    {
        // Given the run's session, the Context never opens one of its own, and signonAct takes its
        // branch for a shared session.
        Context ctx(connect, &session);
        return sub_->act(c_, ctx);
    }

private:
    Cli c_;
    const Subcommand *sub_ = nullptr;
};

class RunTable final : public RunCommandTable {
public:
    std::optional<std::string> unknownSubcommand(const std::vector<std::string> &words) const override
    {
        // The :: is needed: without it the name would find this member again and recurse without
        // end.
        return ::unknownSubcommand(words);
    }
    std::string subcommandList() const override { return ::subcommandList(); }
    std::unique_ptr<RunCommand> parse(const std::string &words) const override
    {
        return std::make_unique<LineCommand>(words);
    }
};

// Passes on the connect options and never asks for ctx.session(), so this Context opens no second
// session beside the run's.
int runAct(Cli &c, Context &ctx)
{
    return runFile(c.runFile, ctx.connect(), RunTable());
}

}  // namespace

// Parses the words into one Cli, runs the command's checks, and only then builds the Context from
// which the action gets its device. Usage errors found by the parser return here directly, while
// those thrown by the checks arise inside guarded().
int main(int argc, char **argv)
{
    CLI::App app{"kdusb: list, read, set and scan the USB data-acquisition devices of the family", "kdusb"};
    app.set_version_flag("--version", versionText(), "Print the version and the device vendor id");
    app.require_subcommand(1);
    app.fallthrough();
    app.footer("Exit status: 0 success, 1 a device or run failure, 2 a usage error (a value out of range too), "
               "3 the device is in use by another program, 128 + the signal's number after a signal stopped a scan "
               "(130 Ctrl-C, 143 SIGTERM, 129 SIGHUP, 141 "
               "SIGPIPE).\nSettings last: a command signs on only a fresh device (or with --signon, or kdusb signon); "
               "see man kdusb.");
    Cli c;
    defineGlobals(app, c, false);
    defineCommands(app, c, false);

    // A copy without the program name, for unknownSubcommand should the parse fail.
    const std::vector<std::string> words(argv + 1, argv + argc);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports --help and --version as exceptions as well, with exit code 0; the second
        // test keeps those from being taken for an unknown subcommand.
        if (const auto unknown = unknownSubcommand(words); unknown && e.get_exit_code() != 0) {
            std::fprintf(stderr, "kdusb: unknown subcommand '%s' (subcommands: %s; see kdusb --help)\n",
                         unknown->c_str(), subcommandList().c_str());
            return kExitUsage;
        }
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        // CLI11's own refusal, with kdusb's prefix like every other message.
        const std::vector<CLI::App *> parsed = app.get_subcommands();
        // Points to the subcommand's help when the parser got as far as one, as in "kdusb scan
        // --help", else to the general help.
        const std::string help = parsed.empty() ? "kdusb --help" : "kdusb " + parsed.front()->get_name() + " --help";
        std::fprintf(stderr, "kdusb: %s (see %s)\n", e.what(), help.c_str());
        return kExitUsage;
    }
    separateResults();  // help and version went to standard output already
    // -v: the library's diagnostics come line by line to standard error, apart from the results.
    KD_SetLogCallback([](const char *line, void *) { std::fprintf(stderr, "%s\n", line); }, nullptr);
    // Past a file size limit a write fails (EFBIG), which stops a scan cleanly,
    // instead of killing kdusb with the device still streaming.
    std::signal(SIGXFSZ, SIG_IGN);
    return guarded([] { return std::string(); },
                   [&] {
                       // Left empty: a command from the shell has none before it, so without
                       // --rate it gets the default rate.
                       RunState state;
                       const Subcommand &sub = subcommandNamed(app.get_subcommands().front()->get_name());
                       // Before connectOptions on purpose: a bad value is refused with no device
                       // opened, and the rate settled by the check is the one copied into the
                       // options.
                       checkCommand(sub, c, state);
                       Context ctx(connectOptions(c), nullptr);
                       return sub.act(c, ctx);
                   });
}

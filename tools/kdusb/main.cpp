// kdusb: the family's devices from the shell.
#include <CLI/CLI.hpp>

#include <KD_USB2.h>

#include <cstdio>
#include <optional>
#include <string>

#include "failure.h"
#include "operations.h"
#include "read_sizing.h"
#include "scan_command.h"

namespace {

using namespace kdusb;

std::string versionText()
{
    char text[96];
    std::snprintf(text, sizeof text, "kdusb %s (libKD_USB2 %s), device vendor id 0x%04x", KDUSB_VERSION, KDUSB_VERSION,
                  static_cast<unsigned>(DEVICE_VENDOR_ID));
    return text;
}

const char *const kPacketsHelp =
    "32-byte packets per scan read, 1 to 255. Default: derived from the rate, about 10 ms of data per read. "
    "The ten reads in flight must hold less than 4 s of data (10 x packets x samples per packet / rate < 4 s; "
    "a packet holds 10 samples, or 7.5 tagged ones), so that each finishes within its 8 s time-out; a value "
    "breaking this is refused.";

const char *const kCommonOptions =
    "Common options, before or after the subcommand: --device N, --rate HZ, --verbose (see kdusb --help).";

struct Cli {
    ConnectOptions connect;
    std::optional<uint16_t> device;
    std::optional<unsigned> readChannel;
    std::string byteText;
    double volts = 0;
    unsigned channel = 0;
    std::string calibration;
    double rateRequest = 0;
    bool calculateOnly = false;
    ScanOptions scan;
};

void defineScan(CLI::App &app, Cli &c)
{
    CLI::App *scan = app.add_subcommand("scan", "Scan channels continuously into a CSV or HDF5 file");
    scan->add_option("--channels", c.scan.channels, "Channels to scan, 1 to 10 (1 to 8 tagged)")
        ->required()
        ->check(CLI::Range(1, 10));
    scan->add_flag("--tagged", c.scan.tagged, "Tagged samples: each carries its channel number");
    CLI::Option_group *length = scan->add_option_group("length", "How long to scan (one of them)");
    length->add_option("--seconds", c.scan.seconds, "Scan this long, in seconds of device time")
        ->check(CLI::PositiveNumber);
    length->add_option("--samples", c.scan.samples, "Scan this many samples (all channels together)")
        ->check(CLI::PositiveNumber);
    length->require_option(1);
    scan->add_option("--packets-per-read", c.scan.packetsPerRead, kPacketsHelp);
    scan->add_option("--out", c.scan.out, "Output file")->required();
    scan->add_option("--format", c.scan.format, "csv or hdf5 (default: hdf5 for .h5/.hdf5 files, else csv)")
        ->check(CLI::IsMember({"csv", "hdf5"}));
    scan->add_flag("--check-counter", c.scan.checkCounter,
                   "Check against the simulated device's counter signal that no sample was lost, repeated or "
                   "changed");
    scan->add_option("--buffer-samples", c.scan.bufferSamples,
                     "Samples in the host's ring buffer (default: 4 s of data, at least 65536)");
    scan->add_option("--scan-code", c.scan.scanCode, "Scan start code sent to the device (default 0xf0, tagged 0x8d)")
        ->group("");
    scan->footer(std::string(kCommonOptions) +
                 "\nExit status: 0 when the scan ran to its end, 130 after Ctrl-C, 1 when it ended early, "
                 "overflowed or failed the counter check.");
}

void defineCommands(CLI::App &app, Cli &c)
{
    app.add_subcommand("list", "List the devices of the family on the bus: number, bus, address");
    app.add_subcommand("read", "Read one conversion, in volts")
        ->add_option("--channel", c.readChannel, "Select this channel first (0 to 15)")
        ->check(CLI::Range(0, 15));
    app.add_subcommand("digin", "Read the four digital inputs");
    app.add_subcommand("digout", "Set the digital outputs")
        ->add_option("VALUE", c.byteText, "0 to 255, or 0x.. hexadecimal, or 0b.. binary")
        ->required();
    app.add_subcommand("dac", "Set the analog output")->add_option("VOLTS", c.volts, "0 to 5.0009 V")->required();
    app.add_subcommand("channel", "Select the input channel")
        ->add_option("N", c.channel, "0 to 15")
        ->required()
        ->check(CLI::Range(0, 15));
    app.add_subcommand("calibrate", "Run an on-board calibration")
        ->add_option("KIND", c.calibration, "system, offset or fullscale")
        ->required()
        ->check(CLI::IsMember({"system", "offset", "fullscale"}));
    CLI::App *rate = app.add_subcommand("rate", "Program a sample rate and print the achievable rate");
    rate->add_option("HZ", c.rateRequest, "Requested rate, 37.5 to 307200 Hz")->required();
    rate->add_flag("--calculate", c.calculateOnly, "Only compute the achievable rate; no device needed");
    defineScan(app, c);
    for (CLI::App *sub : app.get_subcommands([](CLI::App *s) { return s->get_name() != "scan"; }))
        sub->footer(kCommonOptions);
}

int dispatch(const CLI::App &app, Cli &c)
{
    c.connect.number = c.device;
    c.scan.connect = c.connect;
    const std::string name = app.get_subcommands().front()->get_name();
    if (name == "scan") return runScanCommand(c.scan);
    if (name == "list") runList();
    if (name == "read") runRead(c.connect, c.readChannel);
    if (name == "digin") runDigin(c.connect);
    if (name == "digout") runDigout(c.connect, parseByte(c.byteText, "VALUE"));
    if (name == "dac") runDac(c.connect, c.volts);
    if (name == "channel") runChannel(c.connect, c.channel);
    if (name == "calibrate") runCalibrate(c.connect, c.calibration);
    if (name == "rate") runRate(c.connect, c.rateRequest, c.calculateOnly);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"kdusb: list, read, set and scan the USB data-acquisition devices of the family"};
    app.set_version_flag("--version", versionText(), "Print the version and the device vendor id");
    app.require_subcommand(1);
    app.fallthrough();
    Cli c;
    app.add_option("--device", c.device, "Device number (default: the first device of the family)");
    app.add_option("--rate", c.connect.rate, "Sign-on sample rate in Hz, 37.5 to 307200 (default 1000)");
    app.add_flag("--verbose", c.connect.verbose, "Show the library's diagnostics");
    defineCommands(app, c);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }
    try {
        return dispatch(app, c);
    } catch (const Failure &e) {
        std::fflush(stdout);
        std::fprintf(stderr, "kdusb: %s\n", e.what());
        return 1;
    }
}

// SPDX-License-Identifier: MIT
#include "sim_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

namespace kdsim::cli {

// Turns kdusb-sim's argv into a SimOptions. CLI11 first only collects the option texts; once all
// are in, the parsers below turn them into signals, faults and devices, so --signal and --fault
// reach every --device wherever they stand on the line. applyFault serves both --fault and the
// device keys, so one set of fault names works in both places. The small parsers throw
// std::invalid_argument, and parseCommandLine alone prints the message and exits. This text is the
// footer of --help and has to be kept in step by hand with the names parseDevice and applyFault
// compare against.
const char *const kFaultHelp = R"(Device keys (--device, comma separated):
  number=N                 bcdDevice, the device number (default 1)
  signal=KIND              sine | counter | constant:CODE
  dac-channel=C            with the sine signal, channel C reads the DAC output (default 7)
  fifo-packets=N           bound of the device FIFO in 32-byte records (default 4096)
  serial=TEXT              serial number string, 1 to 63 printable ASCII characters,
                           no blanks or commas (default KD and the number, e.g. KD1)
  fresh=refuses|accepts    how a fresh device (power-on or reset, not yet signed on)
                           answers the connect check (default refuses: byte 26 = 0xFF)
  and any FAULT below, for this device only.

Faults (--fault for every device, or inside --device):
  refuse-connect           conversion replies carry byte 26 = 0xFF
  no-reply=N               the next N answered commands get no reply
  short-reply=N            the next N replies arrive as 16-byte transfers
  wrong-rate-echo=N        the next N rate echoes are wrong
  signon-second-read       the sign-on reply reaches only the 2nd read after CMD_SIGNON
  write-error=CMD:STATUS[:COUNT][:scanning]
                           writes of command byte CMD (hex) fail with STATUS
                           stall | io | timeout; COUNT times, or always without COUNT;
                           with scanning, only those written while a scan runs
                           (a scan's end-scan command, not an open's)
  stall-after-samples=N    a scan stops producing after N samples
  overflow-after-samples=N the FIFO-overflow bit is set after N samples of a scan
  disconnect-after-samples=N   the device is unplugged after N samples of a scan
  disconnect-after-ms=T    the device is unplugged T ms after the start
  short-reads=N            every Nth read of scan data completes short, with half its records
  ignore-end-scan          CMD_END_SCAN is not obeyed: a scan streams on, with no echo
  garble=SEED              every record carries random bytes (scan data and status bits
                           1..7, whole replies), from SEED (non-zero)
  digin-high-bits=MASK     conversion replies also set MASK (bits 4..7, 0x10 to 0xF0) in
                           byte 0, above the four digital inputs (bits 5 and 7 are always set)

Numbers are decimal or 0x hexadecimal. Example:
  kdusb-sim --device number=1 --foreign --device number=2,signal=counter \
            --fault no-reply=1 --log cmds.txt -- ./my-host)";

namespace {

// One usage line, with the "--" that ends kdusb-sim's own options (CLI11
// would print "program..." for the positional).
class SimFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App *, std::string name) const override
    {
        return "Usage: " + name + " [OPTIONS] -- PROGRAM [ARGS...]\n";
    }
};

// Takes the whole text or throws: a sign, a blank, trailing characters, an empty text and a value
// above 64 bits are all refused. "0x1F" gives 31, "12a" throws. Callers check their own narrower
// ranges afterwards.
uint64_t parseNumber(std::string_view text, std::string_view what)
{
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        // from_chars with base 16 does not accept the prefix itself. A bare "0x" leaves an empty
        // text, which the check below refuses.
        text.remove_prefix(2);
        base = 16;
    }
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // from_chars stops quietly at the first character it cannot use, so the end pointer must be
    // compared too; otherwise "12a" would pass as 12.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
        throw std::invalid_argument("invalid number for " + std::string(what) + ": '" + std::string(text) + "'");
    return v;
}

// Keeps empty parts: "a,,b" gives three and an empty text gives one empty part, so the result
// never has zero elements. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(sep, start);
        // For the last part end is npos; the huge length is then cut by substr to what remains.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Reads the fields from both ends: "scanning" is taken off the back first, so what is left is
// CMD:STATUS or CMD:STATUS:COUNT. "02:stall:3:scanning" gives command 2, stall, count 3, only
// while scanning.
WriteFault parseWriteError(std::string_view value)
{
    auto parts = split(value, ':');
    // Needs a third part, so "02:scanning" is not taken as a flag without a status; it goes on to
    // the status check, which refuses "scanning".
    const bool whileScanning = parts.size() > 2 && parts.back() == "scanning";
    if (whileScanning) parts.pop_back();
    if (parts.size() < 2 || parts.size() > 3)
        throw std::invalid_argument("write-error takes CMD:STATUS[:COUNT][:scanning], got '" + std::string(value) +
                                    "'");
    std::string hex(parts[0]);
    // The command byte is hexadecimal even without a prefix, unlike the other numbers: "10" means
    // 0x10, that is 16.
    if (!hex.starts_with("0x") && !hex.starts_with("0X")) hex = "0x" + hex;
    const uint64_t cmd = parseNumber(hex, "write-error command");
    if (cmd > 0xFF) throw std::invalid_argument("write-error command is one byte: '" + std::string(parts[0]) + "'");
    WriteFault w;
    w.command = static_cast<uint8_t>(cmd);
    w.whileScanning = whileScanning;
    if (parts[1] == "stall")
        w.error = WriteError::stall;
    else if (parts[1] == "io")
        w.error = WriteError::io;
    else if (parts[1] == "timeout")
        w.error = WriteError::timeout;
    else
        throw std::invalid_argument("write-error status is stall, io or timeout, got '" + std::string(parts[1]) + "'");
    // Without COUNT the member keeps the default that WriteFault gives it.
    if (parts.size() == 3) w.count = static_cast<unsigned>(parseNumber(parts[2], "write-error count"));
    return w;
}

}  // namespace

// The words must match exactly. A constant's code may be decimal or hexadecimal:
// "constant:0x800000" gives 8388608, while "constant:" fails in parseNumber because nothing
// follows the colon.
Signal parseSignal(std::string_view text)
{
    if (text == "sine") return {SignalKind::sine, 0};
    if (text == "counter") return {SignalKind::counter, 0};
    if (text.starts_with("constant:")) {
        const uint64_t code = parseNumber(text.substr(9), "constant");
        // Checked on the 64-bit value, before the cast to 32 bits could drop the upper part.
        if (code > 0xFFFFFF) throw std::invalid_argument("constant code is 24 bits: '" + std::string(text) + "'");
        return {SignalKind::constant, static_cast<uint32_t>(code)};
    }
    throw std::invalid_argument("signal is sine, counter or constant:CODE, got '" + std::string(text) + "'");
}

// Changes f in place and leaves its other faults alone, so calls add up. Naming a plain fault
// again replaces its value, whereas each write-error joins a list.
void applyFault(Faults &f, std::string_view item)
{
    // Only the first '=' separates; any later one stays in the value.
    const std::size_t eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    // Kept apart from an empty value: "no-reply" is told that it needs a value, "no-reply=" fails
    // as an invalid number, and "refuse-connect=" is refused because a flag takes no '='.
    const bool has_value = eq != std::string_view::npos;
    const std::string_view value = has_value ? item.substr(eq + 1) : std::string_view{};
    // number and flag check for the value only when a matching branch calls them, so an unknown
    // name reaches the last branch and is reported as unknown, with or without a value.
    auto number = [&] {
        if (!has_value) throw std::invalid_argument("fault " + std::string(name) + " needs =VALUE");
        return parseNumber(value, name);
    };
    auto flag = [&] {
        if (has_value) throw std::invalid_argument("fault " + std::string(name) + " takes no value");
        return true;
    };
    if (name == "refuse-connect")
        f.refuseConnect = flag();
    else if (name == "signon-second-read")
        f.signonSecondRead = flag();
    else if (name == "ignore-end-scan")
        f.ignoreEndScan = flag();
    else if (name == "no-reply")
        f.noReply = static_cast<unsigned>(number());
    else if (name == "short-reply")
        f.shortReply = static_cast<unsigned>(number());
    else if (name == "wrong-rate-echo")
        f.wrongRateEcho = static_cast<unsigned>(number());
    else if (name == "stall-after-samples")
        f.stallAfterSamples = number();
    else if (name == "overflow-after-samples")
        f.overflowAfterSamples = number();
    else if (name == "disconnect-after-samples")
        f.disconnectAfterSamples = number();
    else if (name == "disconnect-after-ms")
        f.disconnectAfterMs = number();
    else if (name == "short-reads")
        f.shortReads = static_cast<unsigned>(number());
    else if (name == "garble")
        f.garble = static_cast<uint32_t>(number());
    else if (name == "digin-high-bits") {
        const uint64_t mask = number();
        // The low four bits must be clear, as they carry the digital inputs: 0x30 passes, 0x18
        // does not.
        if (mask > 0xFF || (mask & 0x0F) != 0)
            throw std::invalid_argument("digin-high-bits is a mask of bits 4 to 7 (0x10 to 0xF0), got '" +
                                        std::string(value) + "'");
        f.diginHighBits = static_cast<uint8_t>(mask);
    } else if (name == "write-error") {
        if (!has_value) throw std::invalid_argument("write-error needs =CMD:STATUS[:COUNT]");
        f.writeErrors.push_back(parseWriteError(value));
    } else {
        throw std::invalid_argument("unknown fault '" + std::string(name) + "' (see --help)");
    }
}

// Starts from the defaults and the common faults, then applies the items from left to right, so a
// device's own item wins over a --fault of the same name and a repeated key takes its last value.
// Its write-errors are appended to the common ones.
DeviceSpec parseDevice(std::string_view text, const Signal &defaultSignal, const Faults &common)
{
    DeviceSpec d;
    d.signal = defaultSignal;
    d.faults = common;
    d.freshRefusesConnect = true;  // as kdusb expects of a device (README, "Settings that last")
    for (std::string_view item : split(text, ',')) {
        // Blank items are skipped, so a trailing comma does no harm and an empty text gives a
        // device with the defaults.
        if (item.empty()) continue;
        const std::size_t eq = item.find('=');
        const std::string_view key = item.substr(0, eq);
        // A key without '=' gets an empty value, which each key's own check below refuses.
        const std::string_view value = eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
        if (key == "number") {
            const uint64_t n = parseNumber(value, "number");
            if (n > 0xFFFF) throw std::invalid_argument("number is 16 bits: '" + std::string(value) + "'");
            d.number = static_cast<uint16_t>(n);
        } else if (key == "signal") {
            d.signal = parseSignal(value);
        } else if (key == "dac-channel") {
            // Capped before the cast, so 300 becomes 255 instead of wrapping round to 44.
            d.dacChannel = static_cast<uint8_t>(std::min<uint64_t>(parseNumber(value, "dac-channel"), 0xFF));
        } else if (key == "fifo-packets") {
            d.fifoPackets = parseNumber(value, "fifo-packets");
        } else if (key == "serial") {
            // Holds whether char is signed or not: a byte above 127 is either negative and fails
            // the first test, or fails the second.
            const bool printable =
                std::all_of(value.begin(), value.end(), [](char ch) { return ch > ' ' && ch < 127; });
            if (value.empty() || value.size() > 63 || !printable)
                throw std::invalid_argument("serial is 1 to 63 printable ASCII characters without blanks or commas: '" +
                                            std::string(value) + "'");
            d.serial = std::string(value);
        } else if (key == "fresh") {
            if (value != "refuses" && value != "accepts")
                throw std::invalid_argument("fresh is refuses or accepts, got '" + std::string(value) + "'");
            d.freshRefusesConnect = value == "refuses";
        } else {
            // Every other key is tried as a fault. The whole item is passed, since applyFault
            // splits it at '=' itself.
            applyFault(d.faults, item);
        }
    }
    return d;
}

SimOptions parseCommandLine(int argc, char **argv)
{
    CLI::App app{"Runs PROGRAM on a simulated USB bus with devices of the KD-USB2 family, under the\n"
                 "real libusb-1.0 (umockdev), and exits with PROGRAM's status.",
                 "kdusb-sim"};
    app.formatter(std::make_shared<SimFormatter>());
    app.footer(kFaultHelp);
    char version[96];
    std::snprintf(version, sizeof version, "kdusb-sim %s, simulated family vendor id 0x%04x", KDUSB_VERSION,
                  unsigned{KD_DEVICE_VENDOR_ID_VALUE});
    app.set_version_flag("--version", std::string(version), "Print the version and the simulated family's vendor id");
    std::vector<std::string> deviceTexts, faultTexts, program;
    std::string signalText = "sine";
    SimOptions out;
    // Without allow_extra_args(false) a vector option would also swallow the words after its SPEC.
    auto *deviceOpt = app.add_option("--device", deviceTexts,
                                     "A device of the family, repeatable, in bus order: "
                                     "number=N[,serial=TEXT][,signal=KIND][,dac-channel=C][,FAULT[=VALUE]]...")
                          ->type_name("SPEC")
                          ->allow_extra_args(false);
    // An integer target lets the flag be repeated; where each foreign device goes comes from
    // parse_order below.
    int foreignCount = 0;
    auto *foreignOpt =
        app.add_flag("--foreign", foreignCount, "A device of another vendor at this place in the bus order");
    app.add_option("--signal", signalText, "Default signal: sine, counter or constant:CODE")
        ->type_name("KIND")
        ->capture_default_str();
    app.add_option("--fault", faultTexts, "A fault for every device (see below), repeatable")
        ->type_name("NAME[=VALUE]")
        ->allow_extra_args(false);
    app.add_option("--clock-scale", out.clockScale, "The sample clock runs X times faster than the real one")
        ->type_name("X")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--log", out.logPath,
                   "Write one line per command received: seconds since the start, OUT, the 8 bytes in hex")
        ->type_name("FILE");
    app.add_option("program", program, "The program to run and its arguments (after --)")->required();
    try {
        app.parse(argc, argv);
        const Signal defaultSignal = parseSignal(signalText);
        Faults common;
        for (const auto &f : faultTexts) applyFault(common, f);
        std::size_t nextDevice = 0;
        // parse_order names an option once for each time it was given, and deviceTexts holds its
        // texts in the same order, so one running index pairs them. "--device A --foreign --device
        // B" gives A, the foreign device, B.
        for (const CLI::Option *opt : app.parse_order()) {
            if (opt == deviceOpt) {
                out.devices.push_back(parseDevice(deviceTexts.at(nextDevice++), defaultSignal, common));
            } else if (opt == foreignOpt) {
                out.devices.push_back(foreignDevice());
            }
        }
        // Applies only when neither option was given: --foreign alone makes a bus without a device
        // of the family.
        if (out.devices.empty()) out.devices.push_back(parseDevice("number=1", defaultSignal, common));
    } catch (const CLI::ParseError &e) {
        // exit prints the help, version or error text. CLI11's various error codes are folded into
        // 2.
        std::exit(app.exit(e) == 0 ? 0 : 2);  // --help, or a usage error
    } catch (const std::exception &e) {
        // Wrapped so that a message from our parsers is printed the way CLI11 prints its own
        // errors.
        app.exit(CLI::ValidationError(e.what()));
        std::exit(2);
    }
    out.program = std::move(program);
    return out;
}

}  // namespace kdsim::cli

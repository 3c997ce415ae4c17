// SPDX-License-Identifier: MIT
#include "operations.h"

#include <KD_USB2.h>

#include <cmath>
#include <cstdio>

#include "constants.h"
#include "failure.h"
#include "output.h"

namespace kdusb {

using kdhost::Failure;
using kdhost::UsageError;

namespace {

// Joins the action, the device number and the status text into one message, which every caller
// puts into a Failure. The buffer holds only the part before the status: snprintf cuts a longer
// one at 95 characters, so keep `what` short.
std::string failedText(const char *what, const Session &s, int status)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s on device %u failed: ", what, s.number());
    return text + kdhost::usbStatusText(status);
}

// Shared by runRead and runChannel. A zero return from EX_SendChan means failure, with the status
// left in iErr. The cast keeps the low 8 bits, so a channel above 255 would select a different one
// without an error.
void selectChannel(const Session &s, unsigned channel, unsigned char *inputs)
{
    if (!EX_SendChan(s.number(), static_cast<unsigned char>(channel), inputs))
        throw Failure(failedText("selecting the channel", s, iErr));
}

// Writes the highest bit first, with leading zeros: value 5 in 8 bits gives 00000101. Bits at or
// above `bits` are left out.
std::string bitsText(unsigned value, int bits)
{
    std::string text;
    for (int b = bits - 1; b >= 0; --b) text += (value >> b) & 1 ? '1' : '0';
    return text;
}

}  // namespace

// Returns the text with its surrounding quotes, ready to be placed as a JSON value. Bytes from
// 0x80 up pass through unchanged, so UTF-8 stays as it was.
std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (const char ch : text) {
        // Where char is signed, a byte above 0x7f is negative and would fall into the control
        // character branch below.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// Takes the whole text or nothing: a sign, a space, a stray character or a value above `most`
// gives nullopt, as does an empty text. Decimal is the default, and a leading zero does not mean
// octal.
std::optional<uint64_t> parseWhole(const std::string &text, uint64_t most)
{
    unsigned base = 10;
    std::size_t at = 0;
    // The size test asks for at least one character after the prefix. A bare "0x" stays decimal
    // and is refused at its x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16, at = 2;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) base = 2, at = 2;
    if (at == text.size()) return std::nullopt;
    uint64_t value = 0;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        unsigned digit = base;  // not a digit
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        // Tests the limit before multiplying, so value never wraps. With most 255, "256" reaches
        // value 25 and digit 6: (255 - 6) / 10 is 24, so it is refused, while "255" gives 25 and
        // passes. Checking digit > most first keeps the unsigned subtraction from wrapping.
        if (digit >= base || digit > most || value > (most - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

unsigned parseByte(const std::string &text, const char *what)
{
    const auto value = parseWhole(text, 255);
    if (!value)
        throw UsageError(std::string(what) + " '" + text + "' is not a byte (0 to 255, or 0x00 to 0xff, or 0b...)");
    return static_cast<unsigned>(*value);
}

uint64_t parseCount(const std::string &text, const char *option)
{
    const auto value = parseWhole(text);
    if (!value)
        throw UsageError(std::string(option) + " " + text + " is not a count (a whole number, at most " +
                         std::to_string(UINT64_MAX) + ")");
    return *value;
}

void checkDacVolts(double volts)
{
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. Both
    // limits are accepted.
    if (!(volts >= 0.0 && volts <= kdhost::kDacMaxRequestVolts)) {
        char text[96];
        std::snprintf(text, sizeof text, "DAC voltage %g V is outside the DAC's range, 0 to %g V", volts,
                      kdhost::kDacMaxRequestVolts);
        throw UsageError(text);
    }
}

// Drops the fraction rather than rounding, and holds the result between 0 and the top code. NaN
// would pass both comparisons and reach the cast, so call checkDacVolts first, as runDac does.
int dacCodeFor(double volts)
{
    const double product = volts * kdhost::kDacCountsPerVolt;
    if (product >= kdhost::kDacTopCode) return kdhost::kDacTopCode;
    return product <= 0.0 ? 0 : static_cast<int>(product);
}

namespace {

// "-" when free, "PID 4242 (kdusb)" when held, "yes" when the holder cannot be
// seen (another user's process), "?" when it cannot be told.
std::string holderText(const kdhost::Holder &h)
{
    if (!h.known) return "?";
    if (!h.inUse) return "-";
    if (h.pid == 0) return "yes";
    return "PID " + std::to_string(h.pid) + (h.program.empty() ? "" : " (" + h.program + ")");
}

// Gives three members without braces, for runList to set inside its own object. An unknown holder
// has in_use null, not false, and a pid of 0 is written as null.
std::string holderJson(const kdhost::Holder &h)
{
    const std::string inUse = h.known ? (h.inUse ? "true" : "false") : "null";
    const std::string pid = h.inUse && h.pid ? std::to_string(h.pid) : "null";
    const std::string program = h.inUse && !h.program.empty() ? jsonString(h.program) : "null";
    return "\"in_use\": " + inUse + ", \"pid\": " + pid + ", \"program\": " + program;
}

}  // namespace

void runList(bool json)
{
    const auto devices = kdhost::listDevices();
    std::vector<kdhost::Holder> holders;
    // Kept in step with devices: holders[i] belongs to devices[i] in both output forms.
    for (const kdhost::DeviceInfo &d : devices) holders.push_back(kdhost::holderOf(d));
    std::FILE *out = results();
    if (json) {  // the list, even an empty one, for a script to read
        std::fputs("[", out);
        for (std::size_t i = 0; i < devices.size(); ++i) {
            const kdhost::DeviceInfo &d = devices[i];
            // The comma goes before each entry except the first, so none trails the last one. The
            // firmware text is derived from the device number, the same value printed as
            // bcd_device.
            std::fprintf(out,
                         "%s\n  {\"number\": %u, \"bus\": %u, \"address\": %u, \"port_path\": %s, \"serial\": %s, "
                         "\"product\": %s, \"firmware\": %s, \"bcd_device\": %u, %s}",
                         i ? "," : "", d.number, d.bus, d.address, jsonString(d.portPath).c_str(),
                         jsonString(d.serial).c_str(), jsonString(d.product).c_str(),
                         jsonString(kdhost::firmwareText(d.number)).c_str(), d.number, holderJson(holders[i]).c_str());
        }
        // With no devices this completes "[]", so a script gets valid JSON before the Failure
        // below is thrown.
        std::fputs(devices.empty() ? "]\n" : "\n]\n", out);
    }
    // With and without --json, no device of the family is a failure (status 1).
    if (devices.empty()) {
        char text[96];
        std::snprintf(text, sizeof text, "no device of the family (vendor id 0x%04x) is on the USB bus",
                      static_cast<unsigned>(DEVICE_VENDOR_ID));
        throw Failure(text);
    }
    if (json) return;
    std::fprintf(out, "%6s  %3s  %7s  %-10s  %-16s  %-8s  %-20s  %s\n", "number", "bus", "address", "port", "serial",
                 "firmware", "holder", "product");
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const kdhost::DeviceInfo &d = devices[i];
        std::fprintf(out, "%6u  %03u  %03u      %-10s  %-16s  %-8s  %-20s  %s\n", d.number, d.bus, d.address,
                     d.portPath.empty() ? "-" : d.portPath.c_str(), d.serial.empty() ? "-" : d.serial.c_str(),
                     kdhost::firmwareText(d.number).c_str(), holderText(holders[i]).c_str(), d.product.c_str());
    }
}

// Without a channel none is selected here, and the conversion comes from whatever the device is
// already set to. The digital inputs returned by the selection are not used.
void runRead(Session &s, std::optional<unsigned> channel)
{
    unsigned char inputs = 0;
    if (channel) selectChannel(s, *channel, &inputs);
    s.debug();
    double volts = 0;
    if (!EX_GetOneConversion(s.number(), &volts)) throw Failure(failedText("reading a conversion", s, iErr));
    std::fprintf(results(), "%.7f\n", volts);
}

void runDigin(Session &s)
{
    unsigned char inputs = 0;
    if (!EX_GetDigin(s.number(), &inputs)) throw Failure(failedText("reading the digital inputs", s, iErr));
    std::fprintf(results(), "%u (0b%s)\n", inputs, bitsText(inputs, kdhost::kDigitalInputs).c_str());
}

// Expects a value of at most 255: the cast sends only the low 8 bits, while the line printed shows
// the number as passed.
void runDigout(Session &s, unsigned value)
{
    if (!EX_SendDigout(s.number(), static_cast<unsigned char>(value)))
        throw Failure(failedText("setting the digital outputs", s, iErr));
    std::fprintf(results(), "digital outputs set to %u (0b%s)\n", value, bitsText(value, 8).c_str());
}

void runDac(Session &s, double volts)
{
    // Comes before the transfer, so a voltage out of range throws UsageError with nothing sent to
    // the DAC.
    checkDacVolts(volts);
    s.debug();
    if (!EX_SendDAC(s.number(), volts, 0)) throw Failure(failedText("setting the DAC", s, iErr));
    // The voltage printed is worked back from the code, so it shows the step at or just below the
    // request rather than the request itself.
    const int code = dacCodeFor(volts);
    std::fprintf(results(), "DAC set to %.4f V (code %d)\n", code / kdhost::kDacCountsPerVolt, code);
}

void runChannel(Session &s, unsigned channel)
{
    unsigned char inputs = 0;
    selectChannel(s, channel, &inputs);
    std::fprintf(results(), "channel %u selected (digital inputs %u)\n", channel, inputs);
}

// Any kind other than "system" or "offset" runs the full-scale routine, so the caller has to check
// the word beforehand.
void runCalibrate(Session &s, const std::string &kind)
{
    using Routine = unsigned char (*)(libusb_device_handle *, uint16_t, unsigned char, int32_t *);
    Routine routine = kind == "system" ? doSyscal : kind == "offset" ? doOffsetCal : doFullscaleCal;
    // Carries the detail of both failures below: a routine that returns zero, and one that
    // succeeds but leaves a status other than 0.
    int32_t status = 0;
    if (!routine(hDevice_global, s.number(), s.debug(), &status))
        throw Failure(failedText(("the " + kind + " calibration").c_str(), s, status));
    // The routine re-selects channel 0 afterwards; a failure shows only in the status.
    if (status != 0) throw Failure(failedText("re-selecting channel 0 after the calibration", s, status));
    std::fprintf(results(), "%s calibration done\n", kind.c_str());
}

void runRate(Session &s, const Rate &rate)
{
    s.setRate(rate);
    // Prints the rate held by the session after setRate, not the argument; the dereference relies
    // on setRate having left one there.
    std::fprintf(results(), "%.4f\n", *s.rate());
}

}  // namespace kdusb

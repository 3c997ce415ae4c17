#include "operations.h"

#include <KD_USB2.h>

#include <cmath>
#include <cstdio>

#include "failure.h"

namespace kdusb {

namespace {

std::string failedText(const char *what, const Session &s, int status)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s on device %u failed: ", what, s.number());
    return text + usbStatusText(status);
}

void selectChannel(const Session &s, unsigned channel, unsigned char *inputs)
{
    if (!EX_SendChan(s.number(), static_cast<unsigned char>(channel), inputs))
        throw Failure(failedText("selecting the channel", s, iErr));
}

std::string bitsText(unsigned value, int bits)
{
    std::string text;
    for (int b = bits - 1; b >= 0; --b) text += (value >> b) & 1 ? '1' : '0';
    return text;
}

}  // namespace

unsigned parseByte(const std::string &text, const char *what)
{
    int base = 10;
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) base = 16;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'b' || digits[1] == 'B')) base = 2;
    if (base != 10) digits = digits.substr(2);
    std::size_t used = 0;
    unsigned long value = 256;
    try {
        value = std::stoul(digits, &used, base);
    } catch (const std::exception &) {
        used = 0;
    }
    if (digits.empty() || used != digits.size() || value > 255 || digits[0] == '-' || digits[0] == '+')
        throw Failure(std::string(what) + " '" + text + "' is not a byte (0 to 255, or 0x00 to 0xff, or 0b...)");
    return static_cast<unsigned>(value);
}

int dacCodeFor(double volts)
{
    const double product = volts * kDacCountsPerVolt;
    if (product >= kDacTopCode) return kDacTopCode;
    return product <= 0.0 ? 0 : static_cast<int>(product);
}

void runList()
{
    const auto devices = listFamilyDevices();
    if (devices.empty()) {
        char text[96];
        std::snprintf(text, sizeof text, "no device of the family (vendor id 0x%04x) is on the USB bus",
                      static_cast<unsigned>(DEVICE_VENDOR_ID));
        throw Failure(text);
    }
    std::printf("number  bus  address\n");
    for (const FamilyDevice &d : devices) std::printf("%6u  %03u  %03u\n", d.number, d.bus, d.address);
}

void runRead(const ConnectOptions &connect, std::optional<unsigned> channel)
{
    Session s(connect);
    unsigned char inputs = 0;
    if (channel) selectChannel(s, *channel, &inputs);
    s.debug();
    double volts = 0;
    if (!EX_GetOneConversion(s.number(), &volts)) throw Failure(failedText("reading a conversion", s, iErr));
    std::printf("%.7f\n", volts);
}

void runDigin(const ConnectOptions &connect)
{
    Session s(connect);
    unsigned char inputs = 0;
    if (!EX_GetDigin(s.number(), &inputs)) throw Failure(failedText("reading the digital inputs", s, iErr));
    std::printf("%u (0b%s)\n", inputs, bitsText(inputs, 4).c_str());
}

void runDigout(const ConnectOptions &connect, unsigned value)
{
    Session s(connect);
    if (!EX_SendDigout(s.number(), static_cast<unsigned char>(value)))
        throw Failure(failedText("setting the digital outputs", s, iErr));
    std::printf("digital outputs set to %u (0b%s)\n", value, bitsText(value, 8).c_str());
}

void runDac(const ConnectOptions &connect, double volts)
{
    const double top = kDacTopCode / kDacCountsPerVolt;
    if (!(volts >= 0.0 && volts <= top)) {
        char text[96];
        std::snprintf(text, sizeof text, "DAC voltage %g V is outside the DAC's range, 0 to %.4f V", volts, top);
        throw Failure(text);
    }
    Session s(connect);
    s.debug();
    if (!EX_SendDAC(s.number(), volts, 0)) throw Failure(failedText("setting the DAC", s, iErr));
    const int code = dacCodeFor(volts);
    std::printf("DAC set to %.4f V (code %d)\n", code / kDacCountsPerVolt, code);
}

void runChannel(const ConnectOptions &connect, unsigned channel)
{
    Session s(connect);
    unsigned char inputs = 0;
    selectChannel(s, channel, &inputs);
    std::printf("channel %u selected (digital inputs %u)\n", channel, inputs);
}

void runCalibrate(const ConnectOptions &connect, const std::string &kind)
{
    using Routine = unsigned char (*)(libusb_device_handle *, uint16_t, unsigned char, int32_t *);
    Routine routine = kind == "system" ? doSyscal : kind == "offset" ? doOffsetCal : doFullscaleCal;
    Session s(connect);
    int32_t status = 0;
    if (!routine(hDevice_global, s.number(), s.debug(), &status))
        throw Failure(failedText(("the " + kind + " calibration").c_str(), s, status));
    // The routine re-selects channel 0 afterwards; a failure shows only in the status.
    if (status != 0) throw Failure(failedText("re-selecting channel 0 after the calibration", s, status));
    std::printf("%s calibration done\n", kind.c_str());
}

void runRate(const ConnectOptions &connect, double requested, bool calculateOnly)
{
    const double achievable = achievableRate(requested);
    if (!calculateOnly) {
        Session s(connect);
        if (!EX_SendRate(s.number(), &requested)) throw Failure(failedText("setting the rate", s, iErr));
    }
    std::printf("%.4f\n", achievable);
}

}  // namespace kdusb

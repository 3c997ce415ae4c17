// SPDX-License-Identifier: MIT
// Sample-rate codes and rate programming.
#include "device_numbers.h"
#include "internal.h"

#include <unistd.h>

#include <cstdint>

namespace {

// The rate clock: multiplier and base, multiplied as 32-bit unsigned values.
constexpr uint8_t kClockMultiplier = 0x10;
constexpr uint32_t kClockBase = 0x4B00;
constexpr uint8_t kMidBase = 0x80;  // fixed top bit of bMid
const double kRateClock = static_cast<double>(static_cast<uint32_t>(kClockMultiplier) * kClockBase);
static_assert(kClockMultiplier * kClockBase == kd::device::kClockHz, "the rate clock is the device's clock");
// bLow and bMid's low five bits hold the divider less one.
static_assert(((0x1F << 8) | 0xFF) + 1 == kd::device::kLargestDivider);

// Truncation toward zero to a signed 32-bit value; NaN, infinities and values
// outside the range give the most negative value (whose low 16 bits are zero).
int32_t truncateToInt32(double q)
{
    if (!(q > -2147483649.0 && q < 2147483648.0)) return INT32_MIN;
    return static_cast<int32_t>(q);
}

// The divider field of CMD_RATE for a request: the nearest period, in 16 bits
// (the device takes the low 13; rates below about 37.5 Hz wrap).
int16_t dividerFor(double r)
{
    double q = kRateClock * (1.0 / r);
    q = q + 0.5;
    q = q - 1.0;
    const int32_t n = truncateToInt32(q);
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(n) & 0xFFFF));
}

// The rate of a divider field, as the device runs it.
double rateOfDivider(int16_t divider)
{
    const int d = (divider & 0x1FFF) + 1;
    return 1.0 / (d / kRateClock);
}


}  // namespace

namespace kd {

void printRateEcho(bool gate, const unsigned char *reply)
{
    kd::say(gate, "got correct syscal return vals");
    kd::sayf(gate, "dataOut[24]: 0x%x\n", reply[24]);
    kd::sayf(gate, "dataOut[25]: 0x%x\n", reply[25]);
    kd::sayf(gate, "dataOut[26]: 0x%x\n", reply[26]);
    kd::sayf(gate, "dataOut[27]: 0x%x\n", reply[27] & 0xFE);
    kd::sayf(gate, "dataOut[28]: 0x%x\n", reply[28]);
    kd::sayf(gate, "dataOut[29]: 0x%x\n", reply[29]);
    kd::sayf(gate, "dataOut[30]: 0x%x\n", reply[30]);
    kd::sayf(gate, "dataOut[31]: 0x%x\n\n", reply[31]);
}

double rateCodesFor(double requested, uint16_t deviceNumber, bool gate, unsigned char *bLow, unsigned char *bMid,
                    unsigned char *bHigh)
{
    double achievable = requested;
    calcRateCodes(bLow, bMid, bHigh, deviceNumber, &achievable);
    sayf(gate, "got bLow: %d, bMid: %d, bHigh: %d\n", *bLow, *bMid, *bHigh);
    if (requested != achievable)  // a NaN request counts as adjusted
        sayf(gate, "sending rate (requested was: %lf, adjusted: %lf\n", requested, achievable);
    else
        sayf(gate, "sending rate %lf\n", achievable);
    return achievable;
}

double achievableRate(double requested)
{
    return rateOfDivider(dividerFor(requested));
}

// Keyed by the handle and the device behind it, so that a handle that libusb
// reuses for another device does not inherit the rate.
double programmedRate(libusb_device_handle *handle)
{
    const ProgrammedRate &p = dev().programmed;
    if (!handle || handle != p.handle) return 0;
    libusb_device *device = libusb_get_device(handle);
    if (device != p.device || libusb_get_bus_number(device) != p.bus || libusb_get_device_address(device) != p.address)
        return 0;
    return p.rate;
}

void rememberProgrammedRate(libusb_device_handle *handle, double rate)
{
    libusb_device *device = libusb_get_device(handle);
    dev().programmed = {handle, device, libusb_get_bus_number(device), libusb_get_device_address(device), rate};
}

void forgetProgrammedRate()
{
    dev().programmed = {};
}

}  // namespace kd

extern "C" {

unsigned char calcRateCodes(unsigned char *bLow, unsigned char *bMid, unsigned char *bHigh, uint16_t, double *rate)
{
    if (!rate) return 1;           // nothing asked: nothing computed
    unsigned char low, mid, high;  // null out-pointers are skipped
    if (!bLow) bLow = &low;
    if (!bMid) bMid = &mid;
    if (!bHigh) bHigh = &high;
    const double r = *rate;
    const int16_t divider = dividerFor(r);
    *bLow = static_cast<unsigned char>(divider & 0xFF);
    *bMid = static_cast<unsigned char>(kMidBase | ((divider & 0x1F00) >> 8));
    *bHigh = 0;
    const double achievable = rateOfDivider(divider);
    dev().dblActualRate = achievable;
    if (achievable == r || (!(achievable - r > 1e-6) && !(r - achievable > 1e-6))) dev().dblActualRate = r;
    *rate = dev().dblActualRate;
    return 1;
}

unsigned char sendRate(libusb_device_handle *handle, uint16_t deviceNumber, double *rate, unsigned char debug,
                       int32_t *error)
{
    if (kd::refuseExchange("sendRate") || !handle || !rate) return 0;
    const bool p = kd::printsWithDebug(debug);
    unsigned char bLow, bMid, bHigh;
    const double achievable = kd::rateCodesFor(*rate, deviceNumber, p, &bLow, &bMid, &bHigh);
    const double runsAt = kd::achievableRate(*rate);
    dev().dblDevActualRate = achievable;
    // From here the device may run at the old rate, the new one or, after the
    // recovery's reset, its power-on rate: known again only once it echoes.
    kd::forgetProgrammedRate();
    sleep(2);

    kd::buildRate(bLow, bMid, bHigh);
    if (kd::writeCommand(handle, kd::kPatientWriteMs) != 0)
        return kd::fail(p, error, dev().iRetCode,
                        "Error %d sending rate \n"
                        "exiting sendRate - FAILED\n",
                        dev().iRetCode);
    kd::say(kd::printsAllowed(), "**rate send success.");

    unsigned char *reply = kd::replyBuffer();
    bool echoed = false;
    for (int wrong = 0;;) {
        sleep(0);
        kd::readReply(handle, reply, &dev().iLenOut, kd::kRateEchoReadMs);
        if (kd::isRateEcho(reply, bLow, bMid, bHigh)) {
            kd::printRateEcho(kd::printsAllowed(), reply);
            echoed = true;
            break;
        }
        ++wrong;
        if (wrong == 2) {
            // The device keeps answering wrongly: reset its firmware and sign on
            // again, then give the echo one last read.
            kd::say(p, "syscal failed - doing firmware reset, then send signon\n");
            resetDevFirmware(deviceNumber);
            sendSignonToken(deviceNumber);
        } else if (wrong > 2) {
            break;
        }
    }
    if (!echoed) {
        kd::say(p, "syscal failed - incorrect values returned - returning FALSE\n");
        return 0;
    }
    *rate = achievable;
    kd::rememberProgrammedRate(handle, runsAt);
    kd::say(p, "exiting sendRate - SUCCESS");
    return 1;
}

}  // extern "C"

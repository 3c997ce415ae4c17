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
    double q = kRateClock * (1.0 / r);
    q = q + 0.5;
    q = q - 1.0;
    const int32_t n = truncateToInt32(q);
    const auto divider = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(n) & 0xFFFF));
    *bLow = static_cast<unsigned char>(divider & 0xFF);
    *bMid = static_cast<unsigned char>(kMidBase | ((divider & 0x1F00) >> 8));
    *bHigh = 0;
    const int d = ((*bMid & 0x1F) << 8) + *bLow + 1;
    const double achievable = 1.0 / (d / kRateClock);
    dblActualRate = achievable;
    if (achievable == r || (!(achievable - r > 1e-6) && !(r - achievable > 1e-6))) dblActualRate = r;
    *rate = dblActualRate;
    return 1;
}

unsigned char sendRate(libusb_device_handle *handle, uint16_t deviceNumber, double *rate, unsigned char debug,
                       int32_t *error)
{
    if (kd::refuseExchange("sendRate") || !handle || !rate) return 0;
    const bool p = kd::gateFD(debug);
    unsigned char bLow, bMid, bHigh;
    const double achievable = kd::rateCodesFor(*rate, deviceNumber, p, &bLow, &bMid, &bHigh);
    dblDevActualRate = achievable;
    sleep(2);

    kd::buildRate(bLow, bMid, bHigh);
    if (kd::writeCommand(handle, kd::kPatientWriteMs) != 0)
        return kd::fail(p, error, iRetCode,
                        "Error %d sending rate \n"
                        "exiting sendRate - FAILED\n",
                        iRetCode);
    kd::say(kd::gateF(), "**rate send success.");

    unsigned char *reply = kd::replyBuffer();
    bool echoed = false;
    for (int wrong = 0;;) {
        sleep(0);
        kd::readReply(handle, reply, &iLenOut, 4000);
        if (kd::isRateEcho(reply, bLow, bMid, bHigh)) {
            kd::printRateEcho(kd::gateF(), reply);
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
    kd::say(p, "exiting sendRate - SUCCESS");
    return 1;
}

}  // extern "C"

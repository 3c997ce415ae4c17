// SPDX-License-Identifier: MIT
// Single operations: conversion, digital input, channel, digital outputs, DAC.
#include "device_numbers.h"
#include "internal.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Runs one exchange or one write per call and reports 1 for success. Conversion and digital input
// send the same request, pause, then read one reply into the shared buffer, where the next
// exchange overwrites it; the other operations only write. Calls that take a handle first return
// 0, with the error output untouched, if the exchange is refused or the handle is null. The
// conversion code is 24 bits, low byte first: bytes 1, 2, 3 at 28 to 30 make 1 + 512 + 196608 =
// 197121.
double codeToVolts(const unsigned char *reply)
{
    return KD_Volts(reply[28] + 256 * reply[29] + 65536 * reply[30]);
}

void printConversion(bool gate, const unsigned char *r)
{
    if (!gate) return;
    // Clear the terminal with its control sequence rather than a shell command.
    kd::sayTerminalControl(true, "\033[H\033[2J");
    kd::say(true, "success reading conversion:");
    kd::sayf(true, "dataOut[0]: %d \n", r[0]);
    kd::sayf(true, "dataOut[24]: %d \n", r[24]);
    kd::sayf(true, "dataOut[25]: %d \n", r[25]);
    kd::sayf(true, "dataOut[26]: %d\n", r[26]);
    kd::sayf(true, "dataOut[27]: %d\n", r[27]);
    kd::sayf(true, "dataOut[28]: %d\n", r[28]);
    kd::sayf(true, "dataOut[29]: %d\n", r[29]);
    kd::sayf(true, "dataOut[30]: %d\n", r[30]);
    kd::sayf(true, "dataOut[31]: %d\n\n", r[31]);
}

// Clears the reply buffer and writes CMD_GET_CONVERSION; returns the status.
int requestConversion(libusb_device_handle *handle, unsigned char *reply, bool gate)
{
    std::fill_n(reply, kd::kReplySize, 0);
    const int status = kd::sendCommand(handle, CMD_GET_CONVERSION, 0, kd::kCommandWriteMs);
    if (status == LIBUSB_ERROR_IO) kd::sayf(gate, "transfer return code: %d in io\n", status);
    return status;
}

// Clears the reply buffer and reads the conversion reply into it; returns the status.
int readConversionReply(libusb_device_handle *handle, unsigned char *reply)
{
    // An interrupt read may succeed with fewer bytes than asked for, so clearing first makes the
    // bytes that did not arrive read as 0 instead of as leftovers from an earlier reply.
    std::fill_n(reply, kd::kReplySize, 0);
    return kd::readReply(handle, reply, &dev().iLenOut, kd::kReplyReadMs);
}

}  // namespace

namespace kd {

// Scales volts to a DAC code, dropping any fraction, and clamps to 0 through kDacTopCode;
// infinities clamp too. NaN returns false and leaves code unset, since it would fail both range
// comparisons and reach the integer cast, which has no defined result for it.
bool dacCode(double volts, int16_t *code)
{
    if (std::isnan(volts)) return false;
    const double product = volts * device::kDacCountsPerVolt;
    if (product >= device::kDacTopCode)
        *code = device::kDacTopCode;
    else if (product <= 0.0)
        *code = 0;
    else
        *code = static_cast<int16_t>(product);
    return true;
}

}  // namespace kd

extern "C" {

// The outputs are written only after both transfers succeed, so a failed call leaves the caller's
// earlier volts and digitalInputs in place. Either pointer may be null if that value is not
// wanted.
unsigned char getConversion(libusb_device_handle *handle, uint16_t, double *volts, unsigned char *digitalInputs,
                            unsigned char debug, int32_t *error)
{
    if (kd::refuseExchange("getConversion") || !handle) return 0;
    const bool p = kd::printsWithDebug(debug);
    unsigned char *reply = kd::replyBuffer();
    int status = requestConversion(handle, reply, p);
    if (status != 0) return kd::fail(p, error, status, "getConversion error %d in bulk transfer\n", status);
    kd::say(p, "send get-conv token success.\n");
    usleep(2000);
    status = readConversionReply(handle, reply);
    if (status != 0) return kd::fail(p, error, status, "getConversoin error in bulk transfer\n");
    usleep(2000);
    printConversion(p, reply);
    const double v = codeToVolts(reply);
    kd::sayf(p, "volts: %lf\n\n", v);
    if (digitalInputs) *digitalInputs = reply[0] & 0x0F;
    if (volts) *volts = v;
    return 1;
}

// Requests a full conversion because the input states arrive in the low four bits of the reply's
// first byte; the voltage is ignored. A first byte of 0xA5 yields 5. The pause before the read is
// 500 microseconds, against 2000 in getConversion.
unsigned char getDigitalInput(libusb_device_handle *handle, uint16_t, unsigned char *digitalInputs, unsigned char debug,
                              int32_t *error)
{
    if (kd::refuseExchange("getDigitalInput") || !handle) return 0;
    const bool p = kd::printsWithDebug(debug);
    unsigned char *reply = kd::replyBuffer();
    int status = requestConversion(handle, reply, p);
    if (status != 0) return kd::fail(error, status);
    usleep(500);
    status = readConversionReply(handle, reply);
    if (status != 0) return kd::fail(p, error, status, "getDigitalInput - error in bulk transfer\n");
    if (digitalInputs) *digitalInputs = reply[0] & 0x0F;
    return 1;
}

// After a successful write the caller is blocked for 200 ms; a failed write returns without that
// wait. The unnamed debug argument has no effect, so printsAllowed alone gates the error text.
unsigned char sendChan(libusb_device_handle *handle, uint16_t, unsigned char channel, unsigned char, int32_t *error)
{
    if (kd::refuseExchange("sendChan") || !handle) return 0;
    int status = kd::sendCommand(handle, CMD_CHANNEL, channel, kd::kPatientWriteMs);
    if (status != 0) return kd::fail(kd::printsAllowed(), error, status, "Error %d in bulk transfer\n", status);
    usleep(200000);
    return 1;
}

unsigned char setDigout(libusb_device_handle *handle, uint16_t, unsigned char value, unsigned char debug,
                        int32_t *error)
{
    if (kd::refuseExchange("setDigout") || !handle) return 0;
    int status = kd::sendCommand(handle, CMD_DIGOUT, value, kd::kCommandWriteMs);
    if (status != 0) return kd::fail(kd::printsWithDebug(debug), error, status, "setDigou error %d in bulk transfer\n", status);
    return 1;
}

unsigned char setDAC(libusb_device_handle *handle, uint16_t, unsigned char lowBits, const double *volts,
                     unsigned char debug, int32_t *error)
{
    int16_t code = 0;
    if (kd::refuseExchange("setDAC") || !handle || !volts) return 0;
    // A NaN is refused before anything is built or sent, and error is not written in that case.
    if (!kd::dacCode(*volts, &code)) {
        kd::say(kd::printsWithDebug(debug), "setDAC: refused a voltage that is not a number");
        return 0;
    }
    // Splits the code into the part above its low six bits and those six bits, then shifts the
    // latter up by two so that lowBits from 0 to 3 fit beneath. Code 1000 with lowBits 3 gives
    // high 15, remainder 40 and value 163.
    const auto high = static_cast<int16_t>(code / 64);
    const auto remainder = static_cast<int16_t>(code - 64 * high);
    const auto value = static_cast<uint16_t>(4 * remainder + lowBits);
    kd::buildDac(static_cast<unsigned char>(high), static_cast<unsigned char>(value & 0xFF));
    int status = kd::writeCommand(handle, kd::kCommandWriteMs);
    if (status != 0) return kd::fail(kd::printsWithDebug(debug), error, status, "setDAC error %d in bulk transfer\n", status);
    kd::say(kd::debugAsked(debug), "send analog-out token success.\n");
    return 1;
}

// Linear conversion around kZeroVoltsCode, which maps to exactly 0 V; codes on either side of it
// get opposite signs.
double KD_Volts(int32_t code)
{
    return static_cast<double>(code - kd::device::kZeroVoltsCode) * kd::device::kVoltsPerCount;
}

unsigned char EX_SendDAC_noWait(uint16_t deviceNumber, double volts, unsigned char lowBits)
{
    // One behaviour under two names: neither waits after the write.
    return EX_SendDAC(deviceNumber, volts, lowBits);
}

}  // extern "C"

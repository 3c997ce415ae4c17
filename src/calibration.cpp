// SPDX-License-Identifier: MIT
// The three on-board calibrations, each followed by the re-selection of the host's channel.
#include "internal.h"

#include <unistd.h>

namespace {

// Sends one calibration command to the open device and then puts its channel back. Each exported
// routine hands its own constant entry to calibrate(), which checks, sends, reports, pauses and
// re-selects in that order; the entries differ in command, texts and pauses. The exported routines
// ignore their uint16_t argument, since the device number and channel come from dev(), the calling
// thread's device.
struct Calibration {
    unsigned char command;
    const char *routine;
    const char *success;
    const char *failure;
    unsigned sleepBeforeUs;  // before the re-selection
    unsigned sleepAfterUs;   // after it
};

constexpr Calibration kSyscal{CMD_SYSCAL, "doSyscal", "syscal success.\n", "doSyscal error %d in bulk transfer\n",
                              0,          3000};
constexpr Calibration kFullscale{CMD_FULLSCALE_CAL,
                                 "doFullscaleCal",
                                 "fullscale cal success.\n",
                                 "doFullScaleCal error %d in bulk transfer\n",
                                 0,
                                 2000};
constexpr Calibration kOffset{
    CMD_OFFSET_CAL, "doOffsetCal", "offset cal success.\n", "doOffsetCal error %d in bulk transfer\n", 3000, 1000};

// A refusal or a null handle returns 0 and leaves error unwritten, so a caller that reads it must
// set it beforehand.
unsigned char calibrate(const Calibration &cal, libusb_device_handle *handle, unsigned char debug, int32_t *error)
{
    // The re-selection goes to hDevice_global, so both handles must be there.
    if (kd::refuseExchange(cal.routine) || !handle || !dev().hDevice_global) return 0;
    const bool p = kd::printsWithDebug(debug);
    int status = kd::sendCommand(handle, cal.command, 0, kd::kCommandWriteMs);
    if (status != 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        kd::sayf(p, cal.failure, status);
#pragma GCC diagnostic pop
        return kd::fail(error, status);
    }
    kd::say(p, cal.success);
    if (cal.sleepBeforeUs) usleep(cal.sleepBeforeUs);
    // The result of sendChan is dropped: the calibration itself has succeeded, so the return value
    // stays 1 and a failed re-selection can show through error alone. KD_DeviceCalibrate therefore
    // tests the status as well.
    sendChan(dev().hDevice_global, dev().usDeviceID, dev().bSingleChanScanChan, debug, error);
    usleep(cal.sleepAfterUs);
    return 1;
}

}  // namespace

extern "C" {

unsigned char doSyscal(libusb_device_handle *handle, uint16_t, unsigned char debug, int32_t *error)
{
    return calibrate(kSyscal, handle, debug, error);
}

unsigned char doFullscaleCal(libusb_device_handle *handle, uint16_t, unsigned char debug, int32_t *error)
{
    return calibrate(kFullscale, handle, debug, error);
}

unsigned char doOffsetCal(libusb_device_handle *handle, uint16_t, unsigned char debug, int32_t *error)
{
    return calibrate(kOffset, handle, debug, error);
}

}  // extern "C"

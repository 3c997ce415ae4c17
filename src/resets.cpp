// SPDX-License-Identifier: MIT
// Firmware resets and the sign-on token.
#include "internal.h"

#include <unistd.h>

#include <algorithm>

extern "C" {

unsigned char resetDevFirmware(uint16_t deviceNumber)
{
    libusb_device_handle *handle = dev().hDevice_global;
    // Served while the device may stream: it only writes, and reads no reply
    // that scan data could stand in for.
    if (kd::refuseDuringScan("resetDevFirmware") || kd::refuseWhileReadsLost("resetDevFirmware") || !handle) return 0;
    kd::forgetProgrammedRate();  // a reset device runs at its power-on rate
    if (kd::sendCommand(handle, CMD_RESET, 0, kd::kCommandWriteMs) != 0) {
        kd::sayf(kd::printsWithDeviceDebug(), "device firmware reset failed for device: %i", deviceNumber);
        return 0;
    }
    sleep(2);
    kd::sayf(kd::printsWithDeviceDebug(), "device firmware reset success for device: %i", deviceNumber);
    return 1;
}

unsigned char resetSimple(libusb_device_handle *handle, uint16_t, unsigned char, unsigned char, int32_t *error)
{
    // Served while the device may stream, as resetDevFirmware.
    if (kd::refuseDuringScan("resetSimple") || kd::refuseWhileReadsLost("resetSimple") || !handle) return 0;
    kd::forgetProgrammedRate();
    if (kd::sendCommand(handle, CMD_RESET, 0, kd::kPatientWriteMs) != 0)
        return kd::fail(kd::printsAllowed(), error, dev().iRetCode, "resetSimple error %d in bulk transfer during a reset\n",
                        dev().iRetCode);
    kd::say(kd::printsAllowed(), "simple reset success.\n");
    return 1;
}

unsigned char sendSignonToken(uint16_t)
{
    libusb_device_handle *handle = dev().hDevice_global;
    // Served while the device may stream: the port reset comes first.
    if (kd::refuseDuringScan("sendSignonToken") || kd::refuseWhileReadsLost("sendSignonToken") || !handle) return 0;
    kd::forgetProgrammedRate();  // the port reset: the power-on rate
    unsigned char myDataOut[kd::kReplySize];  // this call's own reply buffer
    int sendFailures = 0;

    for (;;) {
        int reset = libusb_reset_device(handle);
        if (reset < 0) {
            kd::sayf(kd::printsAllowed(), "Error in reset: %d \n", reset);
            return 0;
        }
        if (kd::sendCommand(handle, CMD_SIGNON, 0, kd::kSignonWriteMs) == 0) break;
        kd::say(kd::printsAllowed(), "library -> signon token-send failed");
        if (++sendFailures == 4) {
            kd::say(kd::printsAllowed(), "library -> signon token-send returning FALSE");
            return 0;
        }
    }
    kd::say(kd::printsAllowed(), "library -> signon token-send success");
    sleep(3);

    for (int readFailures = 0;;) {
        std::fill_n(myDataOut, kd::kReplySize, 0);
        sleep(2);
        int32_t length = 0;
        int status = kd::readReply(handle, myDataOut, &length, kd::kSignonReplyReadMs);
        kd::sayf(kd::printsAllowed(), "*#*iRetCode %u, len: %u\n", static_cast<unsigned>(status),
                 static_cast<unsigned>(length));
        if (status == 0 && length == kd::kReplySize) {
            kd::say(kd::printsAllowed(), "#**# got CORRECT call return vals");
            break;
        }
        kd::say(true, "#**# got WRONG signon return vals");
        if (++readFailures == 2) {
            kd::say(kd::printsAllowed(), "library -> signon token-send returning FALSE");
            return 0;
        }
    }
    kd::printSignonResults(kd::printsWithDeviceDebug(), myDataOut, "myDataOut");
    sleep(0);
    // As after a sign-on: the port reset stopped any stream.
    kd::clearMayStream();
    return 1;
}

}  // extern "C"

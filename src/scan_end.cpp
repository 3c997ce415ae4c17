// SPDX-License-Identifier: MIT
// The end of a scan: drain the ring, CMD_END_SCAN and its echo; and, after a
// USB error on a device still attached, the stop of its stream.
#include "scan.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kd {

namespace {

using Clock = ScanClock;

// The device may keep sending (a failed end-scan write, a device that ignores
// it): the whole wait is bounded, not only each read.
constexpr auto kEchoWaitBound = std::chrono::seconds(5);
constexpr unsigned kEchoReadTimeoutMs = 3000;

unsigned millisecondsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - scanNow()).count();
    return left > 0 ? static_cast<unsigned>(left) : 0;
}

void putEndScan(unsigned char *command)
{
    command[0] = CMD_END_SCAN;
    command[1] = 0x00;
    command[2] = CMD_END_SCAN;
}

// Reads until the echo comes, a read fails or the bound passes; whatever else
// arrives is dropped.
void waitForEcho(libusb_device_handle *handle)
{
    unsigned char echo[kReplySize] = {};
    int32_t length = 0;
    say(gateF(), "from library -> starting wait for end-scan codes echo");
    say(gateF(), "from library -> should be: 0, 23, 3, 2, 1");
    const auto deadline = scanNow() + kEchoWaitBound;
    for (unsigned left; (left = millisecondsLeft(deadline)) > 0;) {
        if (readReply(handle, echo, &length, std::min(kEchoReadTimeoutMs, left)) != 0) return;
        // What a short read did not fill is not part of this reply: an earlier
        // reply's bytes must not complete the echo.
        if (length >= 0 && length < kReplySize) std::memset(echo + length, 0, kReplySize - length);
        usleep(100);
        if (!isEndScanEcho(echo)) continue;
        std::memset(aEndScanCodes, 0, sizeof aEndScanCodes);
        paEndScanCodes = aEndScanCodes;
        for (int i = 0; i < 5; ++i) aEndScanCodes[i] = echo[28 - i];
        storeShared(fGotCorrectEndScanCodes, static_cast<unsigned char>(1));
        sayf(gateF(), "from library -> end-scan codes: %x, %x, %x, %x, %x\n", echo[28], echo[27], echo[26], echo[25],
             echo[24]);
        return;
    }
}

}  // namespace

void runEndPhase(libusb_device_handle *handle, unsigned char *command)
{
    storeShared(scanStruct.fScanEnded, static_cast<unsigned char>(1));
    if (!loadShared(fPossibleScanPower_Err))
        drainRing();
    else
        retireRing();  // the reads did not keep time: cancel them so that they do not swallow the echo

    say(gateFB(), "sending end-scan codes");
    putEndScan(command);
    writeCommand(handle, command, 2000);
    storeShared(fGotCorrectEndScanCodes, static_cast<unsigned char>(0));
    if (!loadShared(fPossibleScanUSB_Err)) waitForEcho(handle);
    if (!loadShared(fGotCorrectEndScanCodes))
        sayf(gateF(), "from library -> incorrect end of scan codes (perhaps due to firmware or thread buffer wrap)");
    retireRing();
}

void stopDeviceStream(libusb_device_handle *handle, unsigned char *command)
{
    // The host sees this end as a USB error: its own status variables are left alone.
    putEndScan(command);
    int written = 0;
    if (libusb_bulk_transfer(handle, kEndpointOut, command, kCommandSize, &written, 2000) != 0) return;
    unsigned char records[64 * kReplySize];
    const auto deadline = scanNow() + kEchoWaitBound;
    for (unsigned left; (left = millisecondsLeft(deadline)) > 0;) {
        int got = 0;
        const int status =
            libusb_bulk_transfer(handle, kEndpointIn, records, sizeof records, &got, std::min(250u, left));
        for (int at = 0; at + kReplySize <= got; at += kReplySize)
            if (isEndScanEcho(records + at)) return;
        if (status != 0) return;  // silent (time-out) or gone
    }
}

}  // namespace kd

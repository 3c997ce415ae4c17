// SPDX-License-Identifier: MIT
// How a scan ended, read from the library's flags once the scan thread is over.
#pragma once

#include <cstdint>
#include <string>

namespace kdhost {

enum class ScanEnd {
    requested,       // the host's stop request (target reached or Ctrl-C)
    deviceOverflow,  // the device's buffer overflowed
    localOverflow,   // the host's ring overflowed
    readTimeLimit,   // a read broke the read-time limit
    usbError,        // a read failed, timed out, or the device went away
    startFailed,     // the start command failed, or the settings were refused
};

struct EndFlags {
    bool failedResult = false;  // doScan returned its -1
    int32_t scanStarted = 0;    // iScanStarted
    bool badScanEnd = false;    // fBadScanEnd
    bool localBufferWrap = false;
    bool readTimeBroken = false;  // fPossibleScanPower_Err
    bool gotEndEcho = false;      // fGotCorrectEndScanCodes
    bool stopRequested = false;   // the host set fContScanDone
    int32_t retCode = 0;          // iRetCode
};

// The flags of the scan that has just ended (call after joining its thread).
EndFlags readEndFlags(void *scanResult, bool stopRequested);

ScanEnd classifyEnd(const EndFlags &flags);
bool isOverflow(ScanEnd end);
// A stable name for files and scripts: requested, device_overflow, host_overflow,
// read_time_limit, usb_error, start_failed.
const char *endName(ScanEnd end);
// One line for the summary: the cause and whether the device confirmed the end.
std::string endText(ScanEnd end, const EndFlags &flags);

}  // namespace kdhost

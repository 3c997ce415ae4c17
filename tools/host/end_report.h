// SPDX-License-Identifier: MIT
// How a scan ended, as the host tools report it: the library's stream tells the
// end (KD_ScanEnd); here it gets the names kdusb writes into its files and the
// sentence of its summary.
#pragma once

#include <KD_USB2.h>

#include <cstdint>
#include <string>

namespace kdhost {

// The ends as kdusb's files name them: the library's ends that the host asked
// for (a stop, the sample count, a time limit, also unconfirmed) are all
// "requested", and a lost device is a USB error.
enum class ReportedEnd {
    requested,       // the host's stop request (target reached or Ctrl-C)
    deviceOverflow,  // the device's buffer overflowed
    localOverflow,   // the host's ring overflowed
    readTimeLimit,   // a read broke the read-time limit
    usbError,        // a read failed, timed out, or the device went away
    startFailed,     // the start command failed, or the settings were refused
};

// What the stream said at its end.
struct EndFlags {
    KD_ScanEnd libraryEnd = KD_SCAN_END_NONE;
    bool gotEndEcho = false;      // the device confirmed the end
    bool readTimeBroken = false;  // the library's end is the read-time limit
    int32_t retCode = 0;          // iRetCode after the stream
    std::string reason;           // why the library refused the start ("" otherwise)
};

// The stream's state once it is over.
EndFlags streamEndFlags();

ReportedEnd reportedEnd(KD_ScanEnd end);
bool isOverflow(ReportedEnd end);
// A stable name for files and scripts: requested, device_overflow, host_overflow,
// read_time_limit, usb_error, start_failed.
const char *endName(ReportedEnd end);
// One line for the summary: the cause and whether the device confirmed the end.
std::string endText(ReportedEnd end, const EndFlags &flags);

}  // namespace kdhost

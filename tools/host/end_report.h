// SPDX-License-Identifier: MIT
// How a scan ended, as the host tools report it: the library's stream tells the
// end (KD_ScanEnd), and its name is the library's (KD_ScanEndName) in kdusb's
// summary and files alike; here are the sentence of the summary and what an
// end means for the host.
#pragma once

#include <KD_USB2.h>

#include <cstdint>
#include <string>

namespace kdhost {

// What the stream said at its end.
struct EndFlags {
    KD_ScanEnd libraryEnd = KD_SCAN_END_NONE;
    bool gotEndEcho = false;      // the device confirmed the end
    bool readTimeBroken = false;  // the library's end is the read-time limit
    int32_t retCode = 0;          // iRetCode after the stream
    std::string reason;           // why the library refused the start ("" otherwise)
};

// The stream's state once it is over: the library's own stream, or with
// `device` that handle's (its libusb status for retCode).
EndFlags streamEndFlags(KD_Device *device = nullptr);

// The stream's status: a handle's, or the exported interface's (null).
struct KD_StreamStatus streamStatus(KD_Device *device);

// The library's stable name: none, requested, sample_count, time_limit,
// local_overflow, device_overflow, read_time_limit, usb_error, device_gone,
// start_refused, unconfirmed_end.
const char *endName(KD_ScanEnd end);
// The host's stop, the sample count or the time limit, confirmed by the device:
// the data up to the end are whole and the device has stopped.
bool endedAsAsked(KD_ScanEnd end);
bool isOverflow(KD_ScanEnd end);
// The device echoed neither end-scan command: it may still be streaming.
bool mayStillStream(KD_ScanEnd end);
// One line for the summary and the files: the cause and, where the end-scan
// exchange took place, whether the device confirmed the end.
std::string endText(KD_ScanEnd end, const EndFlags &flags);

}  // namespace kdhost

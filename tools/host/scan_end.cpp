// SPDX-License-Identifier: MIT
#include "scan_end.h"

#include "failure.h"

namespace kdhost {

// Translates the library's record of a stream's end into the host's terms. streamEndFlags() copies
// the status, hostEnd() maps the library's end code to a ScanEnd, and endName() and endText() turn
// that into a fixed name and a sentence. endText() needs the flags as well, for the confirmation
// and the failure details.
EndFlags streamEndFlags()
{
    // The struct keyword is needed: the function of the same name hides the type.
    struct KD_StreamStatus status;
    KD_StreamStatus(&status);
    EndFlags f;
    f.libraryEnd = static_cast<KD_ScanEnd>(status.iEnd);
    f.gotEndEcho = status.fEndConfirmed != 0;
    f.readTimeBroken = f.libraryEnd == KD_SCAN_END_READ_TIME_LIMIT;
    f.retCode = iRetCode;
    f.reason = status.szReason;
    return f;
}

ScanEnd hostEnd(KD_ScanEnd end)
{
    switch (end) {
    case KD_SCAN_END_DEVICE_OVERFLOW: return ScanEnd::deviceOverflow;
    case KD_SCAN_END_LOCAL_OVERFLOW: return ScanEnd::localOverflow;
    case KD_SCAN_END_READ_TIME_LIMIT: return ScanEnd::readTimeLimit;
    case KD_SCAN_END_USB_ERROR:
    case KD_SCAN_END_DEVICE_GONE: return ScanEnd::usbError;
    case KD_SCAN_END_START_REFUSED:
    // A stream with no recorded end counts as one that never got going.
    case KD_SCAN_END_NONE: return ScanEnd::startFailed;
    case KD_SCAN_END_REQUESTED:
    case KD_SCAN_END_SAMPLE_COUNT:
    case KD_SCAN_END_TIME_LIMIT:
    // An unconfirmed end still counts as requested; endText() tells from gotEndEcho whether the
    // device confirmed it.
    case KD_SCAN_END_UNCONFIRMED: return ScanEnd::requested;
    }
    return ScanEnd::startFailed;
}

bool isOverflow(ScanEnd end)
{
    return end == ScanEnd::deviceOverflow || end == ScanEnd::localOverflow;
}

const char *endName(ScanEnd end)
{
    switch (end) {
    case ScanEnd::requested: return "requested";
    case ScanEnd::deviceOverflow: return "device_overflow";
    case ScanEnd::localOverflow: return "host_overflow";
    case ScanEnd::readTimeLimit: return "read_time_limit";
    case ScanEnd::usbError: return "usb_error";
    case ScanEnd::startFailed: return "start_failed";
    }
    return "unknown";
}

std::string endText(ScanEnd end, const EndFlags &f)
{
    std::string cause;
    switch (end) {
    case ScanEnd::requested: cause = "stopped on request"; break;
    case ScanEnd::deviceOverflow:
        cause = "the device's buffer overflowed (the reads did not keep pace with the device)";
        break;
    case ScanEnd::localOverflow:
        cause = "the host's buffer overflowed (the host did not take the samples in time)";
        break;
    case ScanEnd::readTimeLimit: cause = "a read took longer than the read-time limit"; break;
    case ScanEnd::usbError:
        // Returns at once, so the confirmation clause at the bottom is not added.
        return "a USB read failed or timed out, or the device was disconnected; no end-scan exchange";
    case ScanEnd::startFailed:
        // A reason given by the library takes precedence over the USB status.
        if (!f.reason.empty()) return "the library refused the scan: " + f.reason;
        return "the scan start command failed: " + usbStatusText(f.retCode);
    }
    return cause + (f.gotEndEcho ? "; the device confirmed the end" : "; the device did not confirm the end");
}

}  // namespace kdhost

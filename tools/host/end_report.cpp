// SPDX-License-Identifier: MIT
#include "end_report.h"

#include "failure.h"

namespace kdhost {

// Puts the library's account of a finished stream into the tools' own terms. streamEndFlags copies
// the stream status and iRetCode, including the reason text, so later wording does not depend on
// the library's state. reportedEnd folds the library's many ends into a few, from which endName
// gives a fixed word and endText a sentence that also draws on the copied flags.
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

ReportedEnd reportedEnd(KD_ScanEnd end)
{
    switch (end) {
    case KD_SCAN_END_DEVICE_OVERFLOW: return ReportedEnd::deviceOverflow;
    case KD_SCAN_END_LOCAL_OVERFLOW: return ReportedEnd::localOverflow;
    case KD_SCAN_END_READ_TIME_LIMIT: return ReportedEnd::readTimeLimit;
    case KD_SCAN_END_USB_ERROR:
    case KD_SCAN_END_DEVICE_GONE: return ReportedEnd::usbError;
    case KD_SCAN_END_START_REFUSED:
    // A stream with no recorded end counts as one that never started.
    case KD_SCAN_END_NONE: return ReportedEnd::startFailed;
    case KD_SCAN_END_REQUESTED:
    case KD_SCAN_END_SAMPLE_COUNT:
    case KD_SCAN_END_TIME_LIMIT:
    case KD_SCAN_END_UNCONFIRMED: return ReportedEnd::requested;
    }
    // Reached by a value not listed above, which the cast in streamEndFlags lets through.
    return ReportedEnd::startFailed;
}

bool isOverflow(ReportedEnd end)
{
    return end == ReportedEnd::deviceOverflow || end == ReportedEnd::localOverflow;
}

const char *endName(ReportedEnd end)
{
    switch (end) {
    case ReportedEnd::requested: return "requested";
    case ReportedEnd::deviceOverflow: return "device_overflow";
    // The written name differs from the enumerator; scripts see this one.
    case ReportedEnd::localOverflow: return "host_overflow";
    case ReportedEnd::readTimeLimit: return "read_time_limit";
    case ReportedEnd::usbError: return "usb_error";
    case ReportedEnd::startFailed: return "start_failed";
    }
    return "unknown";
}

std::string endText(ReportedEnd end, const EndFlags &f)
{
    std::string cause;
    switch (end) {
    case ReportedEnd::requested: cause = "stopped on request"; break;
    case ReportedEnd::deviceOverflow:
        cause = "the device's buffer overflowed (the reads did not keep pace with the device)";
        break;
    case ReportedEnd::localOverflow:
        cause = "the host's buffer overflowed (the host did not take the samples in time)";
        break;
    case ReportedEnd::readTimeLimit: cause = "a read took longer than the read-time limit"; break;
    case ReportedEnd::usbError:
        // Returns at once, since the confirmation clause added at the bottom would make no sense
        // without an end-scan exchange.
        return "a USB read failed or timed out, or the device was disconnected; no end-scan exchange";
    case ReportedEnd::startFailed:
        // The library's own reason comes first; without one, the USB status has to explain the
        // failure.
        if (!f.reason.empty()) return "the library refused the scan: " + f.reason;
        return "the scan start command failed: " + usbStatusText(f.retCode);
    }
    return cause + (f.gotEndEcho ? "; the device confirmed the end" : "; the device did not confirm the end");
}

}  // namespace kdhost

// SPDX-License-Identifier: MIT
#include "scan_end.h"

#include <KD_USB2.h>

#include "failure.h"

namespace kdhost {

EndFlags readEndFlags(void *scanResult, bool stopRequested)
{
    EndFlags f;
    f.failedResult = scanResult != nullptr && *static_cast<int32_t *>(scanResult) == -1;
    f.scanStarted = KD_ScanField(&scanStruct.iScanStarted);
    f.badScanEnd = KD_ScanFlag(&fBadScanEnd) != 0;
    f.localBufferWrap = KD_ScanFlag(&scanStruct.fLocalBufferWrap) != 0;
    f.readTimeBroken = KD_ScanFlag(&fPossibleScanPower_Err) != 0;
    f.gotEndEcho = KD_ScanFlag(&fGotCorrectEndScanCodes) != 0;
    f.stopRequested = stopRequested;
    f.retCode = KD_ScanField(&iRetCode);
    return f;
}

ScanEnd classifyEnd(const EndFlags &f)
{
    if (f.failedResult) return f.badScanEnd && f.scanStarted == 0 ? ScanEnd::usbError : ScanEnd::startFailed;
    if (f.readTimeBroken) return ScanEnd::readTimeLimit;
    if (f.localBufferWrap) return ScanEnd::localOverflow;
    // The host sets no time limit, so a normal end it did not ask for can only
    // be the device's overflow, which leaves no flag of its own.
    if (!f.stopRequested) return ScanEnd::deviceOverflow;
    return ScanEnd::requested;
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
        return "a USB read failed or timed out, or the device was disconnected; no end-scan exchange";
    case ScanEnd::startFailed:
        if (f.retCode == 0) return "the library refused the scan settings (run with --verbose for the reason)";
        return "the scan start command failed: " + usbStatusText(f.retCode);
    }
    return cause + (f.gotEndEcho ? "; the device confirmed the end" : "; the device did not confirm the end");
}

}  // namespace kdhost

// SPDX-License-Identifier: MIT
#include "end_report.h"

#include "failure.h"

namespace kdhost {

// The `struct` keyword is needed because the library has a function of the same name, which hides
// the type. A null `device` selects the call that takes no handle.
struct KD_StreamStatus streamStatus(KD_Device *device)
{
    struct KD_StreamStatus status {};
    if (device)
        KD_DeviceStreamStatus(device, &status);
    else
        KD_StreamStatus(&status);
    return status;
}

// The end, the echo flag and the reason come from one status snapshot, so they belong together.
// The return code is read separately, from the handle or, without one, from the global iRetCode.
EndFlags streamEndFlags(KD_Device *device)
{
    const struct KD_StreamStatus status = streamStatus(device);
    EndFlags f;
    f.libraryEnd = static_cast<KD_ScanEnd>(status.iEnd);
    f.gotEndEcho = status.fEndConfirmed != 0;
    f.readTimeBroken = f.libraryEnd == KD_SCAN_END_READ_TIME_LIMIT;
    f.retCode = device ? KD_DeviceStatus(device) : iRetCode;
    f.reason = status.szReason;
    return f;
}

const char *endName(KD_ScanEnd end)
{
    return KD_ScanEndName(end);
}

// Judges the cause alone: a scan that ended as asked may still lack the device's confirmation,
// which is in EndFlags::gotEndEcho.
bool endedAsAsked(KD_ScanEnd end)
{
    return end == KD_SCAN_END_REQUESTED || end == KD_SCAN_END_SAMPLE_COUNT || end == KD_SCAN_END_TIME_LIMIT;
}

bool isOverflow(KD_ScanEnd end)
{
    return end == KD_SCAN_END_DEVICE_OVERFLOW || end == KD_SCAN_END_LOCAL_OVERFLOW;
}

bool mayStillStream(KD_ScanEnd end)
{
    return end == KD_SCAN_END_UNCONFIRMED;
}

// The wording follows `end`, not f.libraryEnd. Causes that break out of the switch get the
// confirmation added, such as "the time limit passed; the device confirmed the end"; those that
// return are complete sentences without it.
std::string endText(KD_ScanEnd end, const EndFlags &f)
{
    std::string cause;
    switch (end) {
    case KD_SCAN_END_REQUESTED: cause = "stopped on request"; break;
    case KD_SCAN_END_SAMPLE_COUNT: cause = "the samples asked for arrived"; break;
    case KD_SCAN_END_TIME_LIMIT: cause = "the time limit passed"; break;
    case KD_SCAN_END_DEVICE_OVERFLOW:
        cause = "the device's buffer overflowed (the reads did not keep pace with the device)";
        break;
    case KD_SCAN_END_LOCAL_OVERFLOW:
        cause = "the host's buffer overflowed (the host did not take the samples in time)";
        break;
    case KD_SCAN_END_READ_TIME_LIMIT: cause = "a read took longer than the read-time limit"; break;
    case KD_SCAN_END_USB_ERROR: return "a USB read failed or timed out; no end-scan exchange";
    case KD_SCAN_END_DEVICE_GONE: return "the device was disconnected";
    case KD_SCAN_END_UNCONFIRMED:
        return "the device did not confirm the end (it echoed neither end-scan command) and may still be streaming";
    // Both cases mean there is no scan to describe, so the library's reason is preferred and the
    // USB status is used only when that is empty.
    case KD_SCAN_END_START_REFUSED:
    case KD_SCAN_END_NONE:
        if (!f.reason.empty()) return "the library refused the scan: " + f.reason;
        return "the scan start command failed: " + usbStatusText(f.retCode);
    }
    return cause + (f.gotEndEcho ? "; the device confirmed the end" : "; the device did not confirm the end");
}

}  // namespace kdhost

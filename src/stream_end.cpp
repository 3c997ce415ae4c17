// SPDX-License-Identifier: MIT
// How a scan ended, as one value: read from doScan's result and flags, and
// from what the stream saw while it hosted the scan. The one place that
// knows which flags each end leaves.
#include "stream.h"

namespace kd {

KD_ScanEnd classifyStreamEnd(const StreamObservations &s, bool *confirmed)
{
    // The USB-error road and a failed start leave the end-scan flags of an
    // earlier scan. An echo of the second end-scan command confirms the end
    // too, though the specified flag keeps the first command's outcome.
    *confirmed = !s.failedResult && (loadShared(dev().fGotCorrectEndScanCodes) != 0 || s.secondEcho);
    if (s.usbErrorEnd) return s.deviceGone ? KD_SCAN_END_DEVICE_GONE : KD_SCAN_END_USB_ERROR;
    if (s.failedResult) return KD_SCAN_END_START_REFUSED;
    // The normal road: the causes that leave a flag or a decision, by precedence.
    if (loadShared(dev().fPossibleScanPower_Err)) return KD_SCAN_END_READ_TIME_LIMIT;
    if (loadShared(dev().scanStruct.fLocalBufferWrap)) return KD_SCAN_END_LOCAL_OVERFLOW;
    if (s.deviceOverflow) return KD_SCAN_END_DEVICE_OVERFLOW;
    // The ends that were asked for count only when the device confirmed them:
    // unconfirmed, it may still be streaming, unless it went away meanwhile.
    if (!*confirmed) return s.goneAtEnd ? KD_SCAN_END_DEVICE_GONE : KD_SCAN_END_UNCONFIRMED;
    if (s.countReached) return s.countIsTime ? KD_SCAN_END_TIME_LIMIT : KD_SCAN_END_SAMPLE_COUNT;
    return KD_SCAN_END_REQUESTED;  // KD_StreamStop, closeDev, or a stop request of the host's own
}

}  // namespace kd

extern "C" const char *KD_ScanEndName(int32_t end)
{
    switch (end) {
    case KD_SCAN_END_NONE: return "none";
    case KD_SCAN_END_REQUESTED: return "requested";
    case KD_SCAN_END_SAMPLE_COUNT: return "sample_count";
    case KD_SCAN_END_TIME_LIMIT: return "time_limit";
    case KD_SCAN_END_LOCAL_OVERFLOW: return "local_overflow";
    case KD_SCAN_END_DEVICE_OVERFLOW: return "device_overflow";
    case KD_SCAN_END_READ_TIME_LIMIT: return "read_time_limit";
    case KD_SCAN_END_USB_ERROR: return "usb_error";
    case KD_SCAN_END_DEVICE_GONE: return "device_gone";
    case KD_SCAN_END_START_REFUSED: return "start_refused";
    case KD_SCAN_END_UNCONFIRMED: return "unconfirmed_end";
    default: return "unknown";
    }
}

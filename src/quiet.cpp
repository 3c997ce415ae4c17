// SPDX-License-Identifier: MIT
// Quieting a device as it is opened. A scan that did not end with a confirmed
// CMD_END_SCAN (its host died, the end-scan write failed) leaves the device
// streaming, and every later reply read would take a scan packet for the reply.
// The open's handshake (an end-scan command and its echo) settles an idle
// device at once; the silence road below settles what the handshake cannot.
#include "echo_drain.h"
#include "internal.h"

#include <algorithm>
#include <chrono>

namespace kd {

namespace {

// After CMD_END_SCAN a device sends at most its buffer and the echo; the
// margin is one transfer's worth. More than that, and it streams on.
constexpr unsigned long kMostRecordsAfterEndScan = kLargestDeviceBufferRecords + kQuietingDrainRecords;
// Reads in a row that the device filled only in part, at its own pace, with
// no echo: its buffer is read and it streams on.
constexpr int kShortReadsOfAStreamingDevice = 2;
// How often CMD_END_SCAN is sent before a device that still sends is given up.
constexpr int kEndScanTries = 2;
constexpr const char *kCapText = "it did not fall silent within 60 s";
static_assert(kQuietingCap == std::chrono::seconds(60), "kCapText names the cap");

enum class Heard { silence, something, failed };

void failed(Quieting &q, int status, const char *why)
{
    q.status = status;
    q.why = why;
}

// One read of one record: silence for kQuietingSilenceMs, or what the device sent unasked.
Heard listen(libusb_device_handle *handle, ScanClock::time_point deadline, Quieting &q)
{
    const unsigned left = msLeft(deadline);
    if (left < kQuietingSilenceMs) {
        failed(q, LIBUSB_ERROR_TIMEOUT, kCapText);
        return Heard::failed;
    }
    unsigned char record[kReplySize];
    int got = 0;
    const int status = libusb_bulk_transfer(handle, kEndpointIn, record, sizeof record, &got, kQuietingSilenceMs);
    if (status == LIBUSB_ERROR_TIMEOUT && got == 0) return Heard::silence;
    if (status == 0 || got > 0 || status == LIBUSB_ERROR_OVERFLOW) {
        ++q.dropped;
        return Heard::something;
    }
    failed(q, status, "reading what it sends failed");
    return Heard::failed;
}

enum class Stopped { quiet, echoed, streamsOn, failed };

// Reads and drops what the device sends after CMD_END_SCAN: to its echo, to a
// silent read (quiet), to more than its buffer could hold, or to reads it
// fills only at its own pace with no echo (it streams on). Whole records
// only, as a device sends them. `behindEcho`: more records came in the echo's
// transfer after it (read and dropped with it).
Stopped drain(libusb_device_handle *handle, ScanClock::time_point deadline, Quieting &q, bool *behindEcho = nullptr)
{
    const DrainBounds bounds{.deadline = deadline,
                             .silenceMs = kQuietingSilenceMs,
                             .mostRecords = kMostRecordsAfterEndScan,
                             .bufferRecords = kQuietingDrainRecords,
                             .partialRecords = false,
                             .pacedReads = kShortReadsOfAStreamingDevice,
                             .pauseUs = 0,
                             .hostStatus = false};
    const Drained d = drainToEcho(handle, bounds);
    q.dropped += d.records;
    switch (d.end) {
    case Drain::echo:
        if (behindEcho) *behindEcho = d.behindEcho > 0;
        return Stopped::echoed;
    case Drain::silence:
    case Drain::timeCap:  // the silence read that follows reports the cap
        return Stopped::quiet;
    case Drain::tooMuch:
    case Drain::paced: return Stopped::streamsOn;
    case Drain::gone:
    case Drain::failed: break;
    }
    failed(q, d.status, "reading its stream failed");
    return Stopped::failed;
}

// The open's handshake: CMD_END_SCAN, read to its echo, then one short read
// that must find nothing more. An idle device answers at once, so an open
// waits for no silence; a device left streaming stops and is read to the
// echo, bounded by its buffer. True when the device is known quiet; else the
// silence road below decides.
bool endScanHandshake(libusb_device_handle *handle, ScanClock::time_point deadline, Quieting &q, bool *sent)
{
    unsigned char command[kCommandSize] = {CMD_END_SCAN, 0x00, CMD_END_SCAN};
    int written = 0;
    *sent = libusb_bulk_transfer(handle, kEndpointOut, command, kCommandSize, &written, kCommandWriteMs) == 0;
    if (!*sent) return false;
    bool behindEcho = false;
    if (drain(handle, deadline, q, &behindEcho) != Stopped::echoed) {
        q.wasSending = q.dropped > 0;
        return false;
    }
    unsigned char record[kReplySize];
    int got = 0;
    const int status =
        behindEcho ? 0 : libusb_bulk_transfer(handle, kEndpointIn, record, sizeof record, &got, kQuietingTailMs);
    if (behindEcho || status != LIBUSB_ERROR_TIMEOUT || got != 0) {
        ++q.dropped;  // something behind the echo: the silence road reads it to the end
        q.wasSending = true;
        return false;
    }
    --q.dropped;  // the echo answered the open's own command
    q.wasSending = q.dropped > 0;
    q.quiet = true;
    return true;
}

}  // namespace

Quieting quietDevice(libusb_device_handle *handle)
{
    Quieting q;
    const auto deadline = scanNow() + kQuietingCap;
    bool sent = false;
    if (endScanHandshake(handle, deadline, q, &sent)) return q;
    int writeStatus = 0;
    // The handshake's command, once written, counts as the first try.
    for (int tries = sent ? 1 : 0;; ++tries) {
        const Heard heard = listen(handle, deadline, q);
        if (heard == Heard::failed) return q;
        if (heard == Heard::silence) {
            // Silent now, whatever an earlier step reported.
            q.quiet = true;
            q.status = 0;
            q.why = nullptr;
            q.ignoresEndScan = false;
            return q;
        }
        q.wasSending = true;
        if (tries == kEndScanTries) {
            if (writeStatus != 0) {
                failed(q, writeStatus, "CMD_END_SCAN could not be written");
            } else {
                failed(q, LIBUSB_ERROR_TIMEOUT, "it keeps streaming and ignores the end-scan command");
                q.ignoresEndScan = true;
            }
            return q;
        }
        unsigned char command[kCommandSize] = {CMD_END_SCAN, 0x00, CMD_END_SCAN};
        int written = 0;
        writeStatus = libusb_bulk_transfer(handle, kEndpointOut, command, kCommandSize, &written,
                                           std::max(1u, std::min(kCommandWriteMs, msLeft(deadline))));
        if (writeStatus != 0) continue;
        if (drain(handle, deadline, q) == Stopped::failed) return q;
    }
}

}  // namespace kd

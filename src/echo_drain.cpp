// SPDX-License-Identifier: MIT
// The one drain to the end-scan echo, for the open's quieting and the scan's end.
#include "echo_drain.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace kd {

// Reads the IN endpoint in bulk transfers, cuts each into 32-byte records and tests them in order
// for the echo. An echo ends the drain whatever that read's status was and even if the record
// limit is passed. Without one, silence, failure, too many records and pacing are checked in that
// order. One deadline covers the whole loop through msLeft, while Drained carries the counts from
// read to read.
unsigned msLeft(ScanClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - scanNow()).count();
    return left > 0 ? static_cast<unsigned>(left) : 0;
}

namespace {

Drained ended(Drained d, Drain how)
{
    d.end = how;
    return d;
}

}  // namespace

Drained drainToEcho(libusb_device_handle *handle, const DrainBounds &bounds)
{
    // Once per drain, off the stack: the quieting's takes 128 KiB.
    std::vector<unsigned char> buffer(static_cast<std::size_t>(bounds.bufferRecords) * kReplySize);
    unsigned char *records = buffer.data();
    const int room = static_cast<int>(buffer.size());
    Drained d;
    int partFilled = 0;
    for (;;) {
        const unsigned left = msLeft(bounds.deadline);
        // To libusb a timeout of 0 means no limit, so a spent deadline must end the drain before
        // it reaches the read.
        if (left == 0) return ended(d, Drain::timeCap);
        const unsigned timeout = std::min(bounds.silenceMs, left);
        int got = 0;
        d.status = libusb_bulk_transfer(handle, kEndpointIn, records, room, &got, timeout);
        if (bounds.hostStatus) storeShared(dev().iRetCode, static_cast<int32_t>(d.status));
        got = std::clamp(got, 0, room);
        // With 40 bytes read this gives 2 records when partial ones count, else 1; the second then
        // has 8 real bytes and 24 zeros.
        const int count = bounds.partialRecords ? (got + kReplySize - 1) / kReplySize : got / kReplySize;
        for (int i = 0; i < count; ++i) {
            const int at = i * kReplySize;
            unsigned char record[kReplySize] = {};
            std::memcpy(record, records + at, static_cast<std::size_t>(std::min(kReplySize, got - at)));
            if (!isEndScanEcho(record)) continue;
            std::memcpy(d.echo, record, kReplySize);
            d.records += static_cast<uint64_t>(count);
            d.behindEcho = static_cast<uint64_t>(count - i - 1);
            return ended(d, Drain::echo);
        }
        d.records += static_cast<uint64_t>(count);
        // A silence cut short by the deadline proves nothing: with silenceMs 100 and 30 ms left,
        // an empty read ends as timeCap.
        if (d.status == LIBUSB_ERROR_TIMEOUT && got == 0)
            return ended(d, timeout < bounds.silenceMs ? Drain::timeCap : Drain::silence);
        if (d.status != 0 && d.status != LIBUSB_ERROR_TIMEOUT)
            return ended(d, d.status == LIBUSB_ERROR_NO_DEVICE ? Drain::gone : Drain::failed);
        if (d.records > bounds.mostRecords) return ended(d, Drain::tooMuch);
        // A read that timed out here holds something, but not a full transfer.
        partFilled = d.status == LIBUSB_ERROR_TIMEOUT ? partFilled + 1 : 0;
        if (bounds.pacedReads > 0 && partFilled == bounds.pacedReads) return ended(d, Drain::paced);
        if (bounds.pauseUs) usleep(bounds.pauseUs);
    }
}

}  // namespace kd

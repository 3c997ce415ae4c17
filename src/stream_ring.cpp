// SPDX-License-Identifier: MIT
// The stream's ring. After every read the scan thread moves the samples that
// doScan has published from doScan's own ring into this one, as far as there
// is room; the reader takes them from here. Nothing the reader has not taken
// is ever written over: when this ring is full the samples stay in doScan's
// ring, which then overflows and ends the scan (a local overflow), and those
// samples are never moved.
#include "stream.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kd {

namespace {

// The bytes of `n` elements of a ring: never more than the ring's own
// allocation, so they fit in size_t on 32-bit hosts too.
template <class T>
std::size_t bytesOf(uint64_t n)
{
    return static_cast<std::size_t>(n) * sizeof(T);
}

// Copies `n` elements from a ring at `from` (wrapping at `size`) to a flat run.
template <class T>
void copyOut(const T *ring, uint64_t size, uint64_t from, T *to, uint64_t n)
{
    const uint64_t first = std::min(n, size - from);
    std::memcpy(to, ring + from, bytesOf<T>(first));
    std::memcpy(to + first, ring, bytesOf<T>(n - first));
}

// Copies a flat run of `n` elements into a ring at `at` (wrapping at `size`).
template <class T>
void copyIn(T *ring, uint64_t size, uint64_t at, const T *from, uint64_t n)
{
    const uint64_t first = std::min(n, size - at);
    std::memcpy(ring + at, from, bytesOf<T>(first));
    std::memcpy(ring, from + first, bytesOf<T>(n - first));
}

template <class T>
std::unique_ptr<T[]> obtain(uint64_t n)
{
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

}  // namespace

bool StreamRing::allocate(uint32_t capacity, bool tagged, int channels)
{
    release();
    samples_ = obtain<int32_t>(capacity);
    if (tagged) tags_ = obtain<uint8_t>(capacity);
    if (!samples_ || (tagged && !tags_)) {
        release();
        return false;
    }
    capacity_ = capacity;
    tagged_ = tagged;
    channels_ = channels;
    head_.store(0, std::memory_order_relaxed);
    tail_.store(0, std::memory_order_relaxed);
    pending_ = 0;
    return true;
}

bool StreamRing::allocateScanRing(uint32_t capacity, bool tagged)
{
    scanSamples_ = obtain<int32_t>(capacity);
    // doScan writes tags only for the tagged codes; one element keeps the pointer valid otherwise.
    scanTags_ = obtain<unsigned char>(tagged ? capacity : 1);
    scanCapacity_ = capacity;
    scanReadPos_ = 0;
    return scanSamples_ && scanTags_;
}

void StreamRing::release()
{
    samples_.reset();
    tags_.reset();
    scanSamples_.reset();
    scanTags_.reset();
    capacity_ = scanCapacity_ = 0;
}

bool StreamRing::takeFromScan(uint64_t limit)
{
    // Raised by the decoder and lowered here, both on the scan thread.
    const uint32_t published = loadShared(dev().scanStruct.uiScansInBuff);
    const uint64_t head = head_.load(std::memory_order_relaxed);
    const uint64_t group = static_cast<uint64_t>(channels_);
    const uint64_t room = capacity_ - (head - tail_.load(std::memory_order_acquire));
    uint64_t moved = std::min<uint64_t>(published, room);
    if (limit) moved = std::min(moved, limit - head);
    moved -= moved % group;
    const bool reached = limit && head + moved >= limit;
    // Past the sample count nothing more is wanted: the rest is dropped.
    const uint64_t taken = reached ? published : moved;
    if (moved) {
        uint64_t from = scanReadPos_;
        for (uint64_t done = 0; done < moved;) {
            const uint64_t run = std::min(moved - done, uint64_t{scanCapacity_} - from);
            copyIn(samples_.get(), capacity_, (head + done) % capacity_, scanSamples_.get() + from, run);
            if (tagged_) copyIn(tags_.get(), capacity_, (head + done) % capacity_, scanTags_.get() + from, run);
            done += run;
            from = (from + run) % scanCapacity_;
        }
        head_.store(head + moved, std::memory_order_seq_cst);
    }
    scanReadPos_ = static_cast<uint32_t>((scanReadPos_ + taken) % scanCapacity_);
    if (taken) kd::fetchSubShared(dev().scanStruct.uiScansInBuff, static_cast<uint32_t>(taken));
    return reached;
}

void StreamRing::dropFromScan()
{
    const uint32_t published = loadShared(dev().scanStruct.uiScansInBuff);
    scanReadPos_ = static_cast<uint32_t>((uint64_t{scanReadPos_} + published) % scanCapacity_);
    if (published) kd::fetchSubShared(dev().scanStruct.uiScansInBuff, published);
}

uint32_t StreamRing::scanPublished() const
{
    return loadShared(dev().scanStruct.uiScansInBuff);
}

void StreamRing::scanGroup(uint64_t at, int32_t *samples, uint8_t *tags) const
{
    const uint64_t from = (scanReadPos_ + at) % scanCapacity_;
    const auto n = static_cast<uint64_t>(channels_);
    copyOut(scanSamples_.get(), scanCapacity_, from, samples, n);
    if (tagged_) copyOut(scanTags_.get(), scanCapacity_, from, tags, n);
}

void StreamRing::consumeScan(uint64_t n)
{
    scanReadPos_ = static_cast<uint32_t>((scanReadPos_ + n) % scanCapacity_);
    if (n) kd::fetchSubShared(dev().scanStruct.uiScansInBuff, static_cast<uint32_t>(n));
}

uint64_t StreamRing::room() const
{
    return capacity_ - (head_.load(std::memory_order_relaxed) + pending_ - tail_.load(std::memory_order_acquire));
}

void StreamRing::append(const int32_t *samples, const uint8_t *tags, uint64_t n)
{
    if (n == 0) return;  // an empty pre-trigger history has no buffer at all
    const uint64_t at = (head_.load(std::memory_order_relaxed) + pending_) % capacity_;
    copyIn(samples_.get(), capacity_, at, samples, n);
    if (tagged_) copyIn(tags_.get(), capacity_, at, tags, n);
    pending_ += n;
}

void StreamRing::publish()
{
    if (!pending_) return;
    head_.store(head_.load(std::memory_order_relaxed) + pending_, std::memory_order_seq_cst);
    pending_ = 0;
}

uint64_t StreamRing::waiting() const
{
    return head_.load(std::memory_order_seq_cst) - tail_.load(std::memory_order_relaxed);
}

uint32_t StreamRing::read(int32_t *samples, uint8_t *tags, uint32_t most)
{
    const uint64_t tail = tail_.load(std::memory_order_relaxed);
    const uint64_t group = static_cast<uint64_t>(channels_);
    uint64_t n = std::min<uint64_t>(head_.load(std::memory_order_acquire) - tail, most);
    n -= n % group;
    if (n == 0) return 0;
    copyOut(samples_.get(), capacity_, tail % capacity_, samples, n);
    if (tags && tagged_) {
        copyOut(tags_.get(), capacity_, tail % capacity_, tags, n);
    } else if (tags) {
        // The ring starts on a group and n is whole groups: each group's tags are 0, 1, ...
        for (uint64_t g = 0; g < n; g += group)
            for (uint64_t c = 0; c < group; ++c) tags[g + c] = static_cast<uint8_t>(c);
    }
    tail_.store(tail + n, std::memory_order_release);
    return static_cast<uint32_t>(n);
}

}  // namespace kd

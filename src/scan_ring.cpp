// SPDX-License-Identifier: MIT
// The ring of ten asynchronous reads: the one owner of scan_read_callback_struct.
// Arming, the bounded wait for each read, re-arming, the drain and the retiring
// of requests and buffers.
#include "scan_ring.h"

#include <sys/time.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kd {

namespace {

using Clock = ScanClock;

// The calling thread's device's ring, and its slots' states as one value each.
// The exported aiCompleted (set by the completion routine) and afInFlight
// still show hosts what they always showed; the scan decides by the states.
ReadRequestRing &ringOf()
{
    return dev().scan_read_callback_struct;
}
using Slot = RingSlot;

// Every change of a slot's state, with the exported afInFlight that shows it
// to hosts: 1 from the slot's arming, whatever its submission gave, until it
// is re-armed or freed.
void moveSlot(int slot, Slot to)
{
    const bool inFlight = to == Slot::armed || to == Slot::completed || to == Slot::retiring;
    storeShared(ringOf().afInFlight[slot], static_cast<unsigned char>(inFlight));
    dev().slots[slot] = to;
}

constexpr auto kLostReadBound = std::chrono::milliseconds(kLostReadMs);
constexpr auto kCancelBound = std::chrono::milliseconds(kCancelMs);

bool callbackRan(int slot)
{
    return loadShared(ringOf().aiCompleted[slot]) != 0;
}

// True while libusb holds the slot's request (armed or retiring).
bool withLibusb(int slot)
{
    return dev().slots[slot] == Slot::armed || dev().slots[slot] == Slot::retiring;
}

// Takes the slot's read back once it has returned (armed or retiring ->
// completed): its completion routine has run, or libusb let go of it when its
// device handle was closed (it then clears the request's handle, and leaves
// the request to its owner).
void takeBackIfReturned(int slot)
{
    if (withLibusb(slot) && (callbackRan(slot) || !ringOf().apTransfers[slot]->dev_handle)) moveSlot(slot, Slot::completed);
}

void takeBackReturnedReads()
{
    for (int slot = 0; slot < KD_RING_SLOTS; ++slot) takeBackIfReturned(slot);
}

// Handles libusb's events until the slot's read is back or `deadline` passes.
void handleEventsUntil(int slot, Clock::time_point deadline)
{
    for (takeBackIfReturned(slot); withLibusb(slot); takeBackIfReturned(slot)) {
        const auto left = deadline - scanNow();
        if (left <= Clock::duration::zero()) return;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
        libusb_handle_events_timeout_completed(nullptr, &tv, &ringOf().aiCompleted[slot]);
    }
}

// Waits for a read that libusb should complete by its time-out; one that it
// never completes is cancelled, and if even that does not bring it back it is
// left retiring. True when the read is back.
bool waitForSlot(int slot)
{
    handleEventsUntil(slot, dev().submittedAt[slot] + kLostReadBound);
    if (!withLibusb(slot)) return true;
    if (dev().slots[slot] == Slot::armed) libusb_cancel_transfer(ringOf().apTransfers[slot]);
    moveSlot(slot, Slot::retiring);
    handleEventsUntil(slot, scanNow() + kCancelBound);
    return !withLibusb(slot);
}

// The read-time clock: the scan thread's own processor time in microseconds,
// kept to 32 bits. The whole process's time (clock()) would count the host's
// other threads against the scan's reads.
uint32_t scanThreadMicroseconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 1000000u + static_cast<uint64_t>(t.tv_nsec) / 1000u);
}

// Arms a slot: clears its flag and first packet, fills and submits its request.
int arm(int slot)
{
    storeShared(ringOf().aiCompleted[slot], 0);
    std::memset(ringOf().apBuffers[slot], 0, kPacketSize);
    libusb_fill_bulk_transfer(ringOf().apTransfers[slot], dev().ringHandle, kEndpointIn, ringOf().apBuffers[slot], dev().ringLength,
                              scanReadCallback, &ringOf().aiCompleted[slot], kScanReadTimeoutMs);
    const int status = libusb_submit_transfer(ringOf().apTransfers[slot]);
    ringOf().aiClockStamps[slot] = static_cast<int32_t>(scanThreadMicroseconds());
    dev().submittedAt[slot] = scanNow();
    moveSlot(slot, status == 0 ? Slot::armed : Slot::completed);
    return status;
}

// The scan thread's processor time since the slot's submission, from the
// 32-bit stamps (modulo 2^32).
double processorSecondsSinceSubmission(int slot)
{
    const uint32_t now = scanThreadMicroseconds();
    const uint32_t elapsed = now - static_cast<uint32_t>(ringOf().aiClockStamps[slot]);
    return elapsed / 1000000.0;
}

}  // namespace

int startRing(libusb_device_handle *handle, int packetsPerRead)
{
    dev().ringHandle = handle;
    dev().ringLength = packetsPerRead * kPacketSize;
    for (int slot = 0; slot < KD_RING_SLOTS; ++slot) {
        ringOf().apBuffers[slot] = static_cast<unsigned char *>(std::calloc(1, static_cast<size_t>(dev().ringLength)));
        ringOf().apTransfers[slot] = libusb_alloc_transfer(0);
        moveSlot(slot, Slot::unarmed);  // owns what it got, libusb holds nothing yet
        if (!ringOf().apBuffers[slot] || !ringOf().apTransfers[slot]) return LIBUSB_ERROR_NO_MEM;
        if (const int status = arm(slot)) return status;
    }
    storeShared(dev().bCurrentCall, static_cast<unsigned char>(0));
    return 0;
}

CompletedRead waitForCurrentRead()
{
    const int slot = loadShared(dev().bCurrentCall);
    CompletedRead read{slot, LIBUSB_TRANSFER_TIMED_OUT, nullptr, 0, 0.0};
    const bool back = waitForSlot(slot);
    read.processorSeconds = processorSecondsSinceSubmission(slot);
    if (!back) return read;
    const libusb_transfer *t = ringOf().apTransfers[slot];
    read.status = t->status;
    read.data = t->buffer;
    read.packets = t->actual_length > 0 ? t->actual_length / kPacketSize : 0;
    return read;
}

int rearmCurrentRead()
{
    const int slot = loadShared(dev().bCurrentCall);
    moveSlot(slot, Slot::unarmed);
    if (const int status = arm(slot)) return status;
    storeShared(dev().bCurrentCall, static_cast<unsigned char>((slot + 1) % KD_RING_SLOTS));
    return 0;
}

void drainRing()
{
    for (int slot = KD_RING_SLOTS - 1; slot >= 0; --slot) {
        takeBackIfReturned(slot);
        if (withLibusb(slot)) waitForSlot(slot);
    }
}

bool retireRing(unsigned waitMs)
{
    for (int slot = 0; slot < KD_RING_SLOTS; ++slot) {
        takeBackIfReturned(slot);
        if (dev().slots[slot] == Slot::armed) {
            libusb_cancel_transfer(ringOf().apTransfers[slot]);
            moveSlot(slot, Slot::retiring);
        }
    }
    const auto deadline = scanNow() + std::chrono::milliseconds(waitMs);
    for (int slot = 0; slot < KD_RING_SLOTS; ++slot) handleEventsUntil(slot, deadline);
    takeBackReturnedReads();
    bool all = true;
    for (int slot = 0; slot < KD_RING_SLOTS; ++slot) {
        if (withLibusb(slot)) {
            all = false;  // still libusb's: kept until a later retire
            continue;
        }
        libusb_free_transfer(ringOf().apTransfers[slot]);
        std::free(ringOf().apBuffers[slot]);
        ringOf().apTransfers[slot] = nullptr;
        ringOf().apBuffers[slot] = nullptr;
        moveSlot(slot, Slot::free);
    }
    return all;
}

void retireReturnedReads()
{
    takeBackReturnedReads();
    if (!readsWithLibusb()) return;
    // One pass that does not wait lets a read that has come back complete.
    timeval noWait{0, 0};
    libusb_handle_events_timeout_completed(nullptr, &noWait, nullptr);
    retireRing(0);
}

bool readsWithLibusb()
{
    for (int slot = 0; slot < KD_RING_SLOTS; ++slot)
        if (withLibusb(slot)) return true;
    return false;
}

void forsakeRing()
{
    for (int slot = 0; slot < KD_RING_SLOTS; ++slot) {
        ringOf().apTransfers[slot] = nullptr;
        ringOf().apBuffers[slot] = nullptr;
        moveSlot(slot, Slot::free);
    }
}

}  // namespace kd

extern "C" void LIBUSB_CALL scanReadCallback(struct libusb_transfer *transfer)
{
    kd::storeShared(*static_cast<int32_t *>(transfer->user_data), 1);
}

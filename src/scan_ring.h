// SPDX-License-Identifier: MIT
// The ring of ten reads (scan_ring.cpp, the one owner of scan_read_callback_struct):
// arming, the bounded wait for each read, re-arming, the drain and retiring.
#pragma once

#include "device_numbers.h"
#include "internal.h"
#include "scan_clock.h"

namespace kd {

using device::kPacketSize;
// The bounds of the ring's waits (kLostReadMs, kCancelMs, kRetireMs) are in bounds.h.

// What became of the read the scan waited for.
struct CompletedRead {
    int slot;
    libusb_transfer_status status;  // LIBUSB_TRANSFER_TIMED_OUT as well when the wait itself ran out
    const unsigned char *data;
    int packets;              // whole packets delivered
    double processorSeconds;  // since the read's submission
};

// Obtains the ten buffers and requests and arms every slot. Returns 0, or the
// libusb error of a request that could not be obtained or submitted.
int startRing(libusb_device_handle *handle, int packetsPerRead);
// Waits (bounded) for the current slot's read.
CompletedRead waitForCurrentRead();
// Re-arms the current slot and moves on to the next. Returns 0, or the failed submission's error.
int rearmCurrentRead();
// Waits (bounded) for every read still in flight, without decoding them.
void drainRing();
// Cancels the reads still in flight, waits for them (at most `waitMs`) and
// frees every request and buffer whose read is over. False if a read is still
// with libusb.
bool retireRing(unsigned waitMs = kRetireMs);
// After a scan: takes back the reads that have come back since, without
// waiting, and frees the ring once none is with libusb.
void retireReturnedReads();
// True while a read of the ring is with libusb.
bool readsWithLibusb();
// In a child made by fork(): the ring's requests and buffers are the
// parent's libusb's, in flight for the parent's scan. The child forgets them
// (never cancels, frees or reuses them): its slots are free.
void forsakeRing();

}  // namespace kd

// SPDX-License-Identifier: MIT
// The scan's steps, shared by doScan (scan.cpp), the ring, the decoder and the end phase.
#pragma once

#include "device_numbers.h"
#include "internal.h"

#include <chrono>
#include <cstdint>

namespace kd {

// The clock of the scan's bounded waits; a test may replace it to run them on virtual time.
using ScanClock = std::chrono::steady_clock;
extern ScanClock::time_point (*scanNow)();

using device::kPacketSize;
using device::kScanReadTimeoutMs;
constexpr int kStagingSize = 32;

// ---- the bounds of the scan's waits ------------------------------------------------
// libusb completes every read by its own time-out; past this a read is taken as lost.
constexpr unsigned kLostReadMs = kScanReadTimeoutMs + 2000;
// A cancelled read waited for, in the cycle and the drain.
constexpr unsigned kCancelMs = 1000;
// Every read still in flight retired at once.
constexpr unsigned kRetireMs = 3000;
// The end-scan command's write.
constexpr unsigned kEndWriteMs = kCommandWriteMs;
// What the device sends after the end-scan command is read this many records at a time.
constexpr int kDrainRecordsPerRead = 512;
// A read of the drain that times out without a byte: the device is silent.
constexpr unsigned kSilenceMs = 3000;
// The whole of one drain: a device that streams on at a low rate never sends
// more than it could hold, nor falls silent. Generous: the deepest buffer
// takes under 150 reads.
constexpr unsigned kDrainCapMs = 10000;

// ---- the claim (scan_claim.cpp) -----------------------------------------------------
// Claims the scan and takes hDevice_global in one step; false while another
// scan runs (a scan storing its last flags is waited for, bounded).
bool claimScan(libusb_device_handle **handle);
// The scan has finished with the device and stores its last flags: calls that
// meet it wait (bounded) instead of being refused.
void closeScan();
// The scan is over: other exchanges and scans are served again.
void releaseScan();

// ---- decoding -------------------------------------------------------------------
enum ScanDecision : unsigned {
    kDecisionNone = 0,
    kDecisionStop = 1u << 0,
    kDecisionLocalOverflow = 1u << 1,
    kDecisionDeviceOverflow = 1u << 2,
};

// Decoding state of one scan; the staging area carries partial groups across reads.
// The host's ring (arrays, capacity, write position) is taken once, when the
// scan starts, so that a host changing scanStruct during the scan cannot move
// the decoder's writes outside the arrays it gave.
struct ScanDecoder {
    unsigned char staging[kStagingSize];
    uint8_t index;       // bytes collected in staging
    uint8_t groupSize;   // bytes per scan group
    uint8_t sampleSize;  // 3, or 4 with a tag byte
    uint8_t samplesPerGroup;
    uint32_t startTime;   // time() right after the start command, 32 bits
    uint32_t (*now)();    // whole seconds; time() but for tests
    int32_t *samples;     // paSamples at the start
    unsigned char *tags;  // paChanTags at the start
    uint32_t maxScans;    // uiMaxScans at the start
    uint32_t writeIndex;  // next element written; published as uiWriteIndex
};

// Takes the host's ring from scanStruct (paSamples, paChanTags, uiMaxScans, uiWriteIndex).
void prepareDecoder(ScanDecoder &decoder, int32_t channels, bool tagged, uint32_t startTime);

// Decodes one completed read of `packets` whole packets (0 for a read that
// delivered less than one) into the host's ring and tests the stop conditions
// after each complete group. Returns the decisions.
unsigned decodeRead(ScanDecoder &decoder, const unsigned char *buffer, int packets);

// The messages of a decision, by precedence.
void announceDecision(unsigned decision);

using device::isTaggedScanCode;

// ---- the ring of ten reads (scan_ring.cpp, the one owner of scan_read_callback_struct)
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
// After a scan: true while one of its reads is still with libusb (a read that
// has come back meanwhile is taken back and freed, without waiting).
bool readsStillWithLibusb();

// ---- a host inside the library (the stream), served on the scan's own thread --
// doScan tells it when the ten reads are in flight, after each decoded read
// (its samples published, with the read's decisions) and when the scan takes
// the USB-error road. Set on the thread that runs doScan, so that a host's
// own doScan on another thread never calls it.
class ScanHost {
public:
    virtual void started() = 0;
    virtual void afterRead(unsigned decision) = 0;
    virtual void usbErrorEnd(bool deviceGone) = 0;

protected:
    ~ScanHost() = default;
};
extern thread_local ScanHost *scanHost;

// ---- the end phase (scan_end.cpp) -------------------------------------------------
// Drain, CMD_END_SCAN and its echo; an end left unconfirmed is tried once
// more, and the device marked as possibly streaming if that fails too.
// `command` is the scan's own 8-byte command buffer; `packetsPerRead` the
// scan's reads. False, with nothing sent, when a read stays with libusb:
// the scan then ends on the USB-error road.
bool runEndPhase(libusb_device_handle *handle, unsigned char *command, int packetsPerRead);
// After a USB-error end on a device still attached: CMD_END_SCAN, and what the
// device still sends is read and dropped (bounded), twice if need be, so that
// later exchanges read replies, not scan data. Leaves the flags and iRetCode
// as they were. True once the device is known quiet (it echoed, fell silent
// or is gone).
bool stopDeviceStream(libusb_device_handle *handle, unsigned char *command, int packetsPerRead);

}  // namespace kd

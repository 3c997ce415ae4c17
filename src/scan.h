// The scan's steps, shared by the ring, the decoder and the end phase.
#pragma once

#include "internal.h"

#include <cstdint>

namespace kd {

// ---- decoding -------------------------------------------------------------------
enum ScanDecision : unsigned {
    kDecisionNone = 0,
    kDecisionStop = 1u << 0,
    kDecisionLocalOverflow = 1u << 1,
    kDecisionDeviceOverflow = 1u << 2,
};

constexpr int kPacketSize = 32;
constexpr int kStagingSize = 32;

// Decoding state of one scan; the staging area carries partial groups across reads.
// The host's ring (arrays, capacity, write position) is taken once, when the
// scan starts, so that a host changing scanStruct during the scan cannot move
// the decoder's writes outside the arrays it gave.
struct ScanDecoder {
    unsigned char staging[kStagingSize];
    uint8_t index;        // bytes collected in staging
    uint8_t groupSize;    // bytes per scan group
    uint8_t sampleSize;   // 3, or 4 with a tag byte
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

// ---- the tagged scan codes ------------------------------------------------------
inline bool isTaggedScanCode(int32_t code)
{
    return code == 0x8D || code == 0x8E || code == 0x8F;
}

// ---- the ring -------------------------------------------------------------------
// Cancels the reads still in flight, waits for them (bounded) and frees every
// request and buffer whose read is over. False if a read is still in flight.
bool retireRing();

// ---- the end phase --------------------------------------------------------------
// Drain, CMD_END_SCAN and its echo, then the final flags. `command` is the
// scan's own 8-byte command buffer.
void runEndPhase(libusb_device_handle *handle, unsigned char *command);

}  // namespace kd

// SPDX-License-Identifier: MIT
// Decoding a scan's reads (scan_decode.cpp): packet bytes into the host's
// ring, whole groups only, and the stop conditions after every group.
#pragma once

#include "device_numbers.h"

#include <cstdint>

namespace kd {

using device::isTaggedScanCode;
using device::kPacketSize;
constexpr int kStagingSize = 32;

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
// after each complete group. Returns the decisions. Decodes nothing (a stop)
// once fUSB_ERROR is set: a read that broke the read-time limit.
unsigned decodeRead(ScanDecoder &decoder, const unsigned char *buffer, int packets);
// The same whatever fUSB_ERROR says: the whole packets of the read that ended
// the scan on the USB-error road, handed on before that end.
unsigned decodePackets(ScanDecoder &decoder, const unsigned char *buffer, int packets);

// The messages of a decision, by precedence.
void announceDecision(unsigned decision);

}  // namespace kd

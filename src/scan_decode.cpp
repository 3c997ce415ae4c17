// Scan decoding: packet bytes 30 down to 1 as one stream, whole groups only,
// samples into the host's ring, stop conditions after every group.
#include "scan.h"

#include <ctime>

namespace kd {

namespace {

uint32_t wallSeconds()
{
    return static_cast<uint32_t>(std::time(nullptr));
}

bool timeLimitReached(const ScanDecoder &d)
{
    if (loadShared(fContinuousScan) != 0 || loadShared(fTimedScan) != 1) return false;
    const uint32_t elapsed = d.now() - d.startTime;
    if (loadShared(fScanSeconds)) return elapsed >= loadShared(uiScanSeconds);
    if (loadShared(fScanMinutes)) return elapsed / 60 >= loadShared(uiScanMinutes);
    if (loadShared(fScanHours)) return elapsed / 3600 >= loadShared(uiScanHours);
    return false;
}

// Samples are stored at once but handed to the host (uiWriteIndex, uiScansInBuff)
// when the read is done, so the host sees whole groups with one atomic step.
struct Output {
    int32_t *samples;
    unsigned char *tags;
    uint32_t max;
    uint32_t writeIndex;
    uint32_t pending;  // written, not yet counted in uiScansInBuff

    void publish()
    {
        storeShared(scanStruct.uiWriteIndex, writeIndex);
        if (pending)
            std::atomic_ref<uint32_t>(scanStruct.uiScansInBuff).fetch_add(pending, std::memory_order_acq_rel);
        pending = 0;
    }
};

// Steps after a complete group: store its samples, then the overflow, stop and
// time tests. Returns the decisions taken.
unsigned completeGroup(const ScanDecoder &d, const unsigned char *group, bool deviceOverflowBit, Output &out)
{
    unsigned decision = kDecisionNone;
    const uint32_t counted = loadShared(scanStruct.uiScansInBuff);
    for (unsigned i = 0; i < d.samplesPerGroup; ++i) {
        const unsigned char *s = group + i * d.sampleSize;
        out.samples[out.writeIndex] = (s[0] << 16) | (s[1] << 8) | s[2];
        if (d.sampleSize == 4) out.tags[out.writeIndex] = s[3] & 0x0F;
        if (++out.writeIndex == out.max) out.writeIndex = 0;
        const uint32_t inBuffer = counted + ++out.pending;
        if (inBuffer > out.max) {
            storeShared(scanStruct.fLocalBufferWrap, static_cast<unsigned char>(1));
            say(gateF(), "\n got LOCAL buffer wrap!");
            sayf(gateF(), "scans in buff: %d, max: %d", static_cast<int>(inBuffer), static_cast<int>(out.max));
            storeShared(scanStruct.fScanEnded, static_cast<unsigned char>(1));
            decision |= kDecisionLocalOverflow | kDecisionStop;
        }
    }
    if (deviceOverflowBit) decision |= kDecisionDeviceOverflow;
    if (loadShared(fContScanDone) || timeLimitReached(d)) {
        storeShared(scanStruct.fScanEnded, static_cast<unsigned char>(1));
        decision |= kDecisionStop;
    }
    return decision;
}

}  // namespace

void prepareDecoder(ScanDecoder &d, int32_t channels, bool tagged, uint32_t startTime)
{
    d = ScanDecoder{};
    d.sampleSize = tagged ? 4 : 3;
    d.samplesPerGroup = static_cast<uint8_t>(channels);
    d.groupSize = static_cast<uint8_t>(channels * d.sampleSize);
    d.startTime = startTime;
    d.now = wallSeconds;
}

unsigned decodeRead(ScanDecoder &d, const unsigned char *buffer, int packets)
{
    if (loadShared(fUSB_ERROR)) {
        storeShared(scanStruct.fScanEnded, static_cast<unsigned char>(1));
        return kDecisionStop;
    }
    Output out{scanStruct.paSamples, scanStruct.paChanTags, scanStruct.uiMaxScans,
               loadShared(scanStruct.uiWriteIndex), 0};
    const bool deviceOverflowBit = (buffer[31] & 0x01) != 0;  // packet 0's status only
    unsigned char whole[kStagingSize];

    for (uint8_t j = 0; j < packets; ++j) {
        const unsigned char *packet = buffer + j * kPacketSize;
        int position = 30;  // the stream runs from byte 30 down to byte 1
        while (position >= 1) {
            const unsigned char *group;
            if (d.index == 0 && d.groupSize != 0 && position >= d.groupSize) {
                // A whole group inside this packet: take it at fixed offsets.
                for (int k = 0; k < d.groupSize; ++k) whole[k] = packet[position - k];
                position -= d.groupSize;
                group = whole;
            } else {
                d.staging[d.index++] = packet[position--];
                if (d.index < d.groupSize) continue;
                d.index = 0;
                group = d.staging;
            }
            if (const unsigned decision = completeGroup(d, group, deviceOverflowBit, out)) {
                out.publish();
                return decision;
            }
        }
    }
    out.publish();
    return kDecisionNone;
}

void announceDecision(unsigned decision)
{
    if (decision & kDecisionDeviceOverflow) {
        say(gateF(), "\ngot MICRO-CODE buffer wrap!");
        sayf(gateF(), "may need to increase stacked requests");
    } else if (decision & kDecisionLocalOverflow) {
        say(gateF(), "\ngot LOCAL buffer wrap!");
        sayf(gateF(), "may need to increase local buffer size");
    }
}

}  // namespace kd

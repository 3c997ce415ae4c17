// SPDX-License-Identifier: MIT
// The stream: doScan hosted on a thread of the library's own. Shared by its
// settings (stream_config.cpp), its ring (stream_ring.cpp), the end's
// classification (stream_end.cpp) and the entry points (stream.cpp).
#pragma once

#include "internal.h"
#include "scan_decode.h"
#include "scan_host.h"

#include <cstddef>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace kd {

constexpr std::size_t kReasonSize = 128;  // KD_StreamStatus.szReason

// ---- the settings, checked --------------------------------------------------------
struct StreamPlan {
    double rate;
    uint64_t groups;      // scan groups to take (ulSamples); 0: until stopped
    uint64_t timeGroups;  // scan groups of the time limit (uiSeconds of device time); 0: none
    int channels;
    bool tagged;
    int32_t scanCode;
    int packetsPerRead;
    uint32_t ringSamples;  // the stream's ring, that the reader empties
    uint32_t scanSamples;  // doScan's own ring, that the stream empties after every read
    bool readTimeLimit;    // dblDataRate = rate, else 0
    uint32_t waitSeconds;  // a digital trigger's longest wait before the scan (uiSeconds); 0: none
};

// Why a stream's settings were refused: the KD_StreamConfig field, and the
// reason, which starts with that field and its value.
struct PlanRefusal {
    const char *field = "";
    char reason[kReasonSize] = "";
};

// Checks `config` and fills `plan`; false with the field and reason in
// `refusal`. `deviceRate` is the rate the device runs at as this library set
// it, 0 when not known: the stream runs at it, and a dblRate whose achievable
// rate differs is refused; unknown, dblRate is taken as given. The one rule of
// a stream's settings: KD_StreamStart applies it, KD_StreamCheckConfig shows it.
bool planStream(const KD_StreamConfig &config, double deviceRate, StreamPlan &plan, PlanRefusal &refusal);

// Packets per read when the host gives none: about 10 ms of data, at most what
// keeps ten reads below 4 s of data.
int derivedPacketsPerRead(double rate, bool tagged);
int mostPacketsPerRead(double rate, bool tagged);

// ---- the stream's ring: whole scan groups, one producer (the scan thread),
// one consumer (the reader); nothing is ever written over an unread sample.
class StreamRing {
public:
    // False when the memory cannot be had.
    bool allocate(uint32_t capacity, bool tagged, int channels);
    void release();

    // The scan thread's side: moves what doScan has published from its own
    // ring into this one, whole groups, as far as there is room and as far as
    // `limit` samples in all (0: no limit); what is beyond the limit is dropped.
    // Returns true once the limit is reached.
    bool takeFromScan(uint64_t limit);
    // Drops what doScan has published without moving it.
    void dropFromScan();

    // The reader's side.
    uint64_t waiting() const;
    // Copies up to `most` samples (whole groups) into `samples` (and `tags`).
    uint32_t read(int32_t *samples, uint8_t *tags, uint32_t most);

    uint64_t received() const { return head_.load(std::memory_order_acquire); }
    uint64_t delivered() const { return tail_.load(std::memory_order_acquire); }
    uint32_t capacity() const { return capacity_; }
    int channels() const { return channels_; }

    // doScan's ring, that scanStruct points at; owned here too.
    int32_t *scanSamples() { return scanSamples_.get(); }
    unsigned char *scanTags() { return scanTags_.get(); }
    bool allocateScanRing(uint32_t capacity, bool tagged);

    // For the trigger's watch, on the scan thread: doScan's published samples,
    // one group of them copied out, what was passed through let go, and the
    // room and the writes of this ring (published at once by publish()).
    uint32_t scanPublished() const;
    void scanGroup(uint64_t at, int32_t *samples, uint8_t *tags) const;
    void consumeScan(uint64_t n);
    uint64_t room() const;
    void append(const int32_t *samples, const uint8_t *tags, uint64_t n);
    uint64_t appendPosition() const { return head_.load(std::memory_order_relaxed) + pending_; }
    void publish();

private:
    std::unique_ptr<int32_t[]> samples_;
    std::unique_ptr<uint8_t[]> tags_;
    uint32_t capacity_ = 0;
    int channels_ = 1;
    bool tagged_ = false;
    std::atomic<uint64_t> head_{0};  // samples written (the scan thread's)
    std::atomic<uint64_t> tail_{0};  // samples read (the reader's)
    uint64_t pending_ = 0;           // appended, not yet published (the scan thread's)

    std::unique_ptr<int32_t[]> scanSamples_;
    std::unique_ptr<unsigned char[]> scanTags_;
    uint32_t scanCapacity_ = 0;
    uint32_t scanReadPos_ = 0;  // the scan thread's read position in doScan's ring
};

// ---- the end, from doScan's result and flags and what the stream saw --------
struct StreamObservations {
    bool failedResult;    // doScan returned its -1
    bool started;         // the ten reads were in flight
    bool usbErrorEnd;     // doScan took the USB-error road
    bool deviceGone;      // ... because the device went away
    bool deviceOverflow;  // a read's decision was the device's overflow
    bool stopRequested;   // KD_StreamStop or closeDev
    bool countReached;    // the stream's count arrived
    bool countIsTime;     // that count is the time limit's (it comes before the sample count's)
    bool secondEcho;      // the device echoed the second end-scan command (the first went unanswered)
    bool goneAtEnd;       // the device went away during the normal end's exchange
};

// ---- the trigger: captures instead of the whole run (stream_trigger.cpp) ----
// Checks `trigger` against the plan; false with the reason in `reason`.
bool checkTrigger(const KD_StreamTrigger &trigger, const StreamPlan &plan, char *reason, std::size_t room);

// A digital trigger's wait, on the stream's thread before the scan: reads the
// inputs until one of `mask` differs from the first reading (KD_SCAN_END_NONE),
// `stop` is set (requested), `seconds` have passed (time_limit; 0: no limit) or
// a read fails (usb_error). `watching` is called after the first reading.
KD_ScanEnd waitForDigitalChange(uint8_t mask, uint32_t seconds, const std::atomic<bool> &stop,
                                const std::function<void()> &watching);

// The watch between doScan's ring and the stream's: the scan thread passes
// every whole group through it, and it moves only the captures' groups into
// the stream's ring. The reader asks it where each capture lies.
class TriggerWatch {
public:
    // False when the memory cannot be had. `trigger` null: no trigger.
    bool prepare(const KD_StreamTrigger *trigger, const StreamPlan &plan);
    bool active() const { return active_; }
    bool digital() const { return active_ && kind_ == KD_TRIGGER_DIGITAL; }
    uint8_t digitalMask() const { return mask_; }

    // The scan thread's side. `deviceLimit`: samples of the device's stream
    // to take (0: no limit). Returns true once the stream is done: its
    // captures taken (`*byLimit` false) or the limit reached (true).
    bool takeFromScan(StreamRing &ring, uint64_t deviceLimit, bool *byLimit);

    // The reader's side: a read within one capture, and where it lies.
    uint32_t read(StreamRing &ring, int32_t *samples, uint8_t *tags, uint32_t most, KD_StreamCapture *capture);

private:
    struct Record {
        uint64_t ringStart;  // the ring position of its first sample
        uint64_t firstSample;
        uint64_t triggerSample;
        uint64_t pre;
    };
    // The condition, on the watched sample of a group; follows the hysteresis.
    bool event(int32_t code);
    void startCapture(StreamRing &ring, uint64_t triggerSample);
    void pushHistory(const int32_t *samples, const uint8_t *tags);

    bool active_ = false;
    int32_t kind_ = 0;
    int channel_ = 0;
    int channels_ = 1;
    bool tagged_ = false;
    double level_ = 0, hysteresis_ = 0;
    uint64_t pre_ = 0, post_ = 0;  // samples, whole groups
    uint32_t captures_ = 0;
    uint8_t mask_ = 0x0F;

    // The scan thread's state.
    bool armedUp_ = false;                // a rise through the level may fire (the signal was below the band)
    bool armedDown_ = false;              // a fall through the level may fire (it was above the band)
    uint64_t devicePos_ = 0;              // samples of the device's stream passed through
    uint64_t postLeft_ = 0;               // samples of the capture in progress still to come; 0: watching
    uint64_t taken_ = 0;                  // captures begun
    std::unique_ptr<int32_t[]> history_;  // the last pre_ samples while watching
    std::unique_ptr<uint8_t[]> historyTags_;
    uint64_t historyStart_ = 0, historyCount_ = 0;

    // Written by the scan thread before the capture's first samples are published.
    std::unique_ptr<Record[]> records_;
    uint64_t recordSlots_ = 0;

    // The reader's: the capture that holds the next sample to read.
    uint64_t readerCapture_ = 0;
};

// Reads the scan's flags (call once doScan has returned) and classifies the end.
KD_ScanEnd classifyStreamEnd(const StreamObservations &seen, bool *confirmed);

// ---- for closeDev -----------------------------------------------------------
// Marks a running stream's stop as requested (its end is then "requested").
void requestStreamStop();
// Waits (at most `ms`) until no stream runs: its thread marks the end after
// doScan has let the device go. False if it had not by then.
bool waitForStreamEnd(unsigned ms);

}  // namespace kd

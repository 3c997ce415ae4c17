// SPDX-License-Identifier: MIT
// The stream's trigger. The device has none, so the watch runs on the
// stream's thread between doScan's ring and the stream's: every whole group
// passes through it; while it watches, the last pre-trigger groups wait in a
// ring of its own, and when the condition holds they go into the stream's
// ring with the trigger's group and the post-trigger groups after it. A
// capture is never cut inside: when the stream's ring lacks the room, the
// watch stops where it is and the groups wait in doScan's ring (which
// overflows as it would without a trigger).
#include "stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <thread>

#include "device_numbers.h"

namespace kd {

namespace {

double voltsOf(int32_t code)
{
    return (code - device::kZeroVoltsCode) * device::kVoltsPerCount;
}

uint64_t wholeGroups(uint64_t samples, uint64_t group)
{
    return samples / group + (samples % group != 0);
}

constexpr uint64_t kMostSamples = uint64_t{1} << 62;

}  // namespace

bool checkTrigger(const KD_StreamTrigger &t, const StreamPlan &plan, char *reason, std::size_t room)
{
    const auto group = static_cast<uint64_t>(plan.channels);
    if (t.iKind < KD_TRIGGER_ABOVE || t.iKind > KD_TRIGGER_DIGITAL) {
        std::snprintf(reason, room, "trigger kind %d is not a KD_TriggerKind (1 to 6)", static_cast<int>(t.iKind));
        return false;
    }
    if (t.ulPreSamples > kMostSamples || t.ulPostSamples > kMostSamples) {
        std::snprintf(reason, room, "trigger samples above 2^62");
        return false;
    }
    if (t.iKind == KD_TRIGGER_DIGITAL) {
        if (t.ulPreSamples) {
            std::snprintf(reason, room, "a digital trigger has no pre-trigger samples: the scan starts at it");
            return false;
        }
        if (t.uiCaptures > 1) {
            std::snprintf(reason, room, "a digital trigger takes one capture, not %u", t.uiCaptures);
            return false;
        }
        if (t.bMask & 0xF0) {
            std::snprintf(reason, room, "digital trigger mask 0x%02x has bits above the four inputs", t.bMask);
            return false;
        }
        return true;
    }
    if (t.iChannel < 0 || t.iChannel >= plan.channels) {
        std::snprintf(reason, room, "trigger channel %d is not one of the %d channels", static_cast<int>(t.iChannel),
                      plan.channels);
        return false;
    }
    if (!std::isfinite(t.dblLevel)) {
        std::snprintf(reason, room, "the trigger level is not a finite number of volts");
        return false;
    }
    if (!std::isfinite(t.dblHysteresis) || t.dblHysteresis < 0) {
        std::snprintf(reason, room, "the trigger hysteresis must be 0 V or more");
        return false;
    }
    const uint64_t pre = wholeGroups(t.ulPreSamples, group) * group;
    if (pre + group > plan.ringSamples) {
        std::snprintf(reason, room, "%llu pre-trigger samples do not fit the ring of %u samples with a group to spare",
                      static_cast<unsigned long long>(pre), plan.ringSamples);
        return false;
    }
    return true;
}

bool TriggerWatch::prepare(const KD_StreamTrigger *t, const StreamPlan &plan)
{
    active_ = t != nullptr;
    readerCapture_ = 0;
    history_.reset();
    historyTags_.reset();
    records_.reset();
    if (!active_) return true;
    const auto group = static_cast<uint64_t>(plan.channels);
    kind_ = t->iKind;
    channel_ = kind_ == KD_TRIGGER_DIGITAL ? 0 : t->iChannel;
    channels_ = plan.channels;
    tagged_ = plan.tagged;
    level_ = t->dblLevel;
    hysteresis_ = t->dblHysteresis;
    pre_ = wholeGroups(t->ulPreSamples, group) * group;
    post_ = std::max<uint64_t>(1, wholeGroups(t->ulPostSamples, group)) * group;
    captures_ = kind_ == KD_TRIGGER_DIGITAL ? 1 : t->uiCaptures;
    mask_ = t->bMask ? t->bMask : 0x0F;
    // A level trigger takes a signal that is there already; an edge needs the other side first.
    armedUp_ = kind_ == KD_TRIGGER_ABOVE;
    armedDown_ = kind_ == KD_TRIGGER_BELOW;
    devicePos_ = postLeft_ = taken_ = historyStart_ = historyCount_ = 0;
    if (pre_) {
        history_.reset(new (std::nothrow) int32_t[pre_]);
        if (tagged_) historyTags_.reset(new (std::nothrow) uint8_t[pre_]);
        if (!history_ || (tagged_ && !historyTags_)) return false;
    }
    // Every capture but a last one cut short takes pre_ + post_ samples of the
    // ring: no more than this many are in it at once, so a record is written
    // again only once its capture has been read.
    recordSlots_ = plan.ringSamples / (pre_ + post_) + 2;
    records_.reset(new (std::nothrow) Record[recordSlots_]);
    return records_ != nullptr;
}

bool TriggerWatch::event(int32_t code)
{
    if (kind_ == KD_TRIGGER_DIGITAL) return taken_ == 0;  // the inputs changed before the scan: its first group
    const double v = voltsOf(code);
    const bool up = kind_ == KD_TRIGGER_ABOVE || kind_ == KD_TRIGGER_RISING || kind_ == KD_TRIGGER_CROSSING;
    const bool down = kind_ == KD_TRIGGER_BELOW || kind_ == KD_TRIGGER_FALLING || kind_ == KD_TRIGGER_CROSSING;
    const bool fires = (up && armedUp_ && v > level_) || (down && armedDown_ && v < level_);
    if (fires) armedUp_ = armedDown_ = false;
    // Armed again only from beyond the hysteresis band on the far side.
    if (v <= level_ - hysteresis_) armedUp_ = true;
    if (v >= level_ + hysteresis_) armedDown_ = true;
    return fires;
}

void TriggerWatch::pushHistory(const int32_t *samples, const uint8_t *tags)
{
    const auto group = static_cast<uint64_t>(channels_);
    uint64_t at;
    if (historyCount_ == pre_) {
        at = historyStart_;
        historyStart_ = (historyStart_ + group) % pre_;
    } else {
        at = (historyStart_ + historyCount_) % pre_;
        historyCount_ += group;
    }
    std::copy(samples, samples + group, history_.get() + at);
    if (tagged_) std::copy(tags, tags + group, historyTags_.get() + at);
}

void TriggerWatch::startCapture(StreamRing &ring, uint64_t triggerSample)
{
    records_[taken_ % recordSlots_] =
        Record{ring.appendPosition(), devicePos_ - historyCount_, triggerSample, historyCount_};
    ++taken_;
    const uint64_t first = std::min(historyCount_, pre_ - historyStart_);
    ring.append(history_.get() + historyStart_, tagged_ ? historyTags_.get() + historyStart_ : nullptr, first);
    ring.append(history_.get(), tagged_ ? historyTags_.get() : nullptr, historyCount_ - first);
    historyStart_ = historyCount_ = 0;
}

bool TriggerWatch::takeFromScan(StreamRing &ring, uint64_t deviceLimit, bool *byLimit)
{
    const auto group = static_cast<uint64_t>(channels_);
    const uint64_t published = ring.scanPublished();
    int32_t samples[16];
    uint8_t tags[16] = {};
    uint64_t passed = 0;
    bool done = false;
    while (!done && passed + group <= published) {
        ring.scanGroup(passed, samples, tags);
        bool finished = false;  // this group ends a capture
        if (postLeft_) {
            if (ring.room() < group) break;
            event(samples[channel_]);  // the hysteresis follows the signal through the capture
            ring.append(samples, tags, group);
            postLeft_ -= group;
            finished = postLeft_ == 0;
        } else {
            const bool wasUp = armedUp_, wasDown = armedDown_;
            const bool condition = event(samples[channel_]);
            const bool fires = condition && historyCount_ == pre_;
            // A level still holds once the pre-trigger samples are there; an edge has passed.
            if (condition && !fires && (kind_ == KD_TRIGGER_ABOVE || kind_ == KD_TRIGGER_BELOW)) {
                armedUp_ = wasUp;
                armedDown_ = wasDown;
            }
            if (fires && ring.room() < pre_ + group) {
                armedUp_ = wasUp;  // taken again once the reader has made room
                armedDown_ = wasDown;
                break;
            }
            if (fires) {
                startCapture(ring, devicePos_ + static_cast<uint64_t>(channel_));
                ring.append(samples, tags, group);
                postLeft_ = post_ - group;
                finished = postLeft_ == 0;
            } else if (pre_) {
                pushHistory(samples, tags);
            }
        }
        devicePos_ += group;
        passed += group;
        if (finished && captures_ && taken_ >= captures_) {
            done = true;
            *byLimit = false;
        } else if (deviceLimit && devicePos_ >= deviceLimit) {
            done = true;
            *byLimit = true;
        }
    }
    // Past the stream's end nothing more is wanted: the rest is dropped.
    ring.consumeScan(done ? published : passed);
    ring.publish();
    return done;
}

KD_ScanEnd waitForDigitalChange(uint8_t mask, uint32_t seconds, const std::atomic<bool> &stop,
                                const std::function<void()> &watching)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    unsigned char first = 0;
    int32_t status = 0;
    if (!getDigitalInput(dev().hDevice_global, 0, &first, 0, &status)) return KD_SCAN_END_USB_ERROR;
    watching();
    for (;;) {
        if (stop.load(std::memory_order_acquire)) return KD_SCAN_END_REQUESTED;
        if (seconds && Clock::now() >= deadline) return KD_SCAN_END_TIME_LIMIT;
        unsigned char now = 0;
        if (!getDigitalInput(dev().hDevice_global, 0, &now, 0, &status)) return KD_SCAN_END_USB_ERROR;
        if ((now ^ first) & mask) return KD_SCAN_END_NONE;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

uint32_t TriggerWatch::read(StreamRing &ring, int32_t *samples, uint8_t *tags, uint32_t most, KD_StreamCapture *capture)
{
    const uint64_t tail = ring.delivered();
    const uint64_t head = ring.received();  // after the records of what it holds
    if (head == tail) return 0;
    if (!active_) {
        const uint32_t n = ring.read(samples, tags, most);
        if (n && capture) *capture = KD_StreamCapture{0, 0, 0, 0, ring.received(), tail};
        return n;
    }
    const uint64_t length = pre_ + post_;
    if (tail >= records_[readerCapture_ % recordSlots_].ringStart + length) ++readerCapture_;
    const Record r = records_[readerCapture_ % recordSlots_];
    const uint64_t allowed = std::min<uint64_t>(most, r.ringStart + length - tail);
    const uint32_t n = ring.read(samples, tags, static_cast<uint32_t>(allowed));
    if (n && capture)
        *capture = KD_StreamCapture{readerCapture_, r.firstSample, r.triggerSample, r.pre, length, tail - r.ringStart};
    return n;
}

}  // namespace kd

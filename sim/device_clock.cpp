// SPDX-License-Identifier: MIT
// The firmware's sample clock: produces the scan stream at the programmed
// rate into the bounded FIFO, and fires the timed faults.
#include <sys/prctl.h>

#include <algorithm>
#include <cmath>

#include "analog.h"
#include "device_model.h"

namespace kdsim {

namespace {

constexpr auto kMinWakeInterval = std::chrono::microseconds(500);  // batches packets at high rates
constexpr uint8_t kTagHighNibble = 0xA0;                           // hosts must mask it off

bool isTagged(uint8_t code)
{
    return code == 0x8D || code == 0x8E || code == 0x8F;
}

}  // namespace

double DeviceModel::rateLocked() const
{
    return kClockHz / (st_.divider + 1) * clockScale_;
}

bool DeviceModel::producingLocked() const
{
    if (!st_.scanning || !st_.connected) return false;
    return faults_.stallAfterSamples == 0 || st_.scanSamples < faults_.stallAfterSamples;
}

void DeviceModel::setDividerLocked(uint16_t divider, Clock::time_point now)
{
    if (st_.scanning) produceLocked(now);  // samples due at the old rate first
    st_.divider = divider & 0x1FFF;
    rateT0_ = now;
    rateBaseSamples_ = st_.scanSamples;
}

void DeviceModel::startScanLocked(uint8_t code, uint8_t channels, Clock::time_point now)
{
    // A new scan starts a fresh stream: records of an earlier one go, replies stay.
    std::erase_if(fifo_, [](const Record &r) { return !r.endsTransfer; });
    st_.scanning = true;
    st_.scanCode = code;
    st_.scanChannels = channels;
    st_.scanSamples = 0;
    st_.scanPacketsSent = 0;
    st_.fifoOverflowed = false;
    tagged_ = isTagged(code);
    packet_ = Record{};
    packetPos_ = 30;
    packetSeq_ = 0;
    nextChannel_ = 0;
    counter_ = 0;
    sampleSeconds_ = 0;
    rateT0_ = now;
    rateBaseSamples_ = 0;
}

void DeviceModel::stopScanLocked()
{
    st_.scanning = false;  // a partly filled packet is dropped
    packet_ = Record{};
    packetPos_ = 30;
}

uint32_t DeviceModel::analogCodeLocked(unsigned channel, double seconds) const
{
    const double volts = channel == dacChannel_ ? analog::dacVolts(st_.dacCode) : analog::sineVolts(channel, seconds);
    return analog::codeForVolts(volts, st_.offsetError, st_.gainError);
}

void DeviceModel::produceLocked(Clock::time_point now)
{
    if (!producingLocked()) return;
    const double elapsed = std::chrono::duration<double>(now - rateT0_).count();
    uint64_t due = rateBaseSamples_ + static_cast<uint64_t>(std::max(0.0, elapsed) * rateLocked());
    if (faults_.stallAfterSamples != 0) due = std::min(due, faults_.stallAfterSamples);
    // The unplug comes at its sample, whichever thread made the samples.
    if (faults_.disconnectAfterSamples != 0) due = std::min(due, faults_.disconnectAfterSamples);
    while (st_.scanSamples < due) produceSampleLocked();
}

void DeviceModel::produceSampleLocked()
{
    const uint8_t ch = nextChannel_;
    nextChannel_ = static_cast<uint8_t>(ch + 1 >= std::max<uint8_t>(st_.scanChannels, 1) ? 0 : ch + 1);
    uint32_t code = 0;
    switch (signal_.kind) {
    case SignalKind::counter: code = counter_++ & 0xFFFFFF; break;
    case SignalKind::constant: code = signal_.code & 0xFFFFFF; break;
    case SignalKind::sine: code = analogCodeLocked(ch, sampleSeconds_); break;
    }
    sampleSeconds_ += (st_.divider + 1) / kClockHz;  // device time, independent of the clock scale
    pushByteLocked(static_cast<uint8_t>(code >> 16));
    pushByteLocked(static_cast<uint8_t>(code >> 8));
    pushByteLocked(static_cast<uint8_t>(code));
    if (tagged_) pushByteLocked(static_cast<uint8_t>(kTagHighNibble | (ch & 0x0F)));
    ++st_.scanSamples;
    ++st_.samplesProduced;
    if (faults_.overflowAfterSamples != 0 && st_.scanSamples >= faults_.overflowAfterSamples) st_.fifoOverflowed = true;
}

void DeviceModel::pushByteLocked(uint8_t b)
{
    packet_.bytes[packetPos_] = b;
    if (packetPos_ == 1)
        emitPacketLocked();
    else
        --packetPos_;
}

void DeviceModel::emitPacketLocked()
{
    packet_.bytes[0] = packetSeq_++;
    if (fifo_.size() >= fifoCapacity_) {
        st_.fifoOverflowed = true;  // the host did not read: this packet is lost
    } else {
        if (faults_.garble) garbleLocked(packet_, kRecordSize);  // data, sequence and status bits 1..7
        packet_.bytes[31] = static_cast<uint8_t>((packet_.bytes[31] & 0xFE) | (st_.fifoOverflowed ? 0x01 : 0x00));
        fifo_.push_back(packet_);
        ++recordsQueued_;
    }
    packet_ = Record{};
    packetPos_ = 30;
}

DeviceModel::Clock::time_point DeviceModel::nextPacketDueLocked() const
{
    const std::size_t bytesPerSample = tagged_ ? 4 : 3;
    const uint64_t missing = (packetPos_ + bytesPerSample - 1) / bytesPerSample;
    const double at = static_cast<double>(st_.scanSamples + missing - rateBaseSamples_) / rateLocked();
    return rateT0_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
}

bool DeviceModel::disconnectDueLocked(Clock::time_point now) const
{
    // Held until the bus listens: firing into no listener would lose the unplug
    // for good (the bus attaches it after all its devices are made).
    if (disconnectFired_ || !st_.connected || !disconnectListener_) return false;
    if (faults_.disconnectAfterSamples != 0 && st_.scanning && st_.scanSamples >= faults_.disconnectAfterSamples)
        return true;
    return faults_.disconnectAfterMs != 0 && now >= faultsSetAt_ + std::chrono::milliseconds(faults_.disconnectAfterMs);
}

void DeviceModel::clockMain()
{
    prctl(PR_SET_TIMERSLACK, 1UL);  // precise wake-ups: the packet timing follows the rate
    std::unique_lock lk(mu_);
    uint64_t notified = recordsQueued_;
    while (!quit_) {
        const auto now = Clock::now();
        produceLocked(now);
        const bool data = recordsQueued_ != notified;
        const bool disconnect = disconnectDueLocked(now);
        if (data || disconnect) {
            notified = recordsQueued_;
            if (disconnect) disconnectFired_ = true;
            auto onData = data ? dataListener_ : nullptr;
            auto onDisconnect = disconnect ? disconnectListener_ : nullptr;
            lk.unlock();
            if (onData) onData();
            if (onDisconnect) onDisconnect();
            lk.lock();
            continue;
        }
        auto next = Clock::time_point::max();
        if (producingLocked()) next = std::max(nextPacketDueLocked(), now + kMinWakeInterval);
        if (faults_.disconnectAfterSamples != 0 && producingLocked()) next = std::min(next, now + kMinWakeInterval);
        if (faults_.disconnectAfterMs != 0 && !disconnectFired_ && st_.connected && disconnectListener_)
            next = std::min(next, faultsSetAt_ + std::chrono::milliseconds(faults_.disconnectAfterMs));
        if (next == Clock::time_point::max())
            wake_.wait(lk);
        else
            wake_.wait_until(lk, next);
    }
}

}  // namespace kdsim

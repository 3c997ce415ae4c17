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

bool is_tagged(uint8_t code)
{
    return code == 0x8D || code == 0x8E || code == 0x8F;
}

}  // namespace

double DeviceModel::rate_locked() const
{
    return kClockHz / (st_.divider + 1) * clock_scale_;
}

bool DeviceModel::producing_locked() const
{
    if (!st_.scanning || !st_.connected) return false;
    return faults_.stall_after_samples == 0 || st_.scan_samples < faults_.stall_after_samples;
}

void DeviceModel::set_divider_locked(uint16_t divider, Clock::time_point now)
{
    if (st_.scanning) produce_locked(now);  // samples due at the old rate first
    st_.divider = divider & 0x1FFF;
    rate_t0_ = now;
    rate_base_samples_ = st_.scan_samples;
}

void DeviceModel::start_scan_locked(uint8_t code, uint8_t channels, Clock::time_point now)
{
    // A new scan starts a fresh stream: records of an earlier one go, replies stay.
    std::erase_if(fifo_, [](const Record &r) { return !r.ends_transfer; });
    st_.scanning = true;
    st_.scan_code = code;
    st_.scan_channels = channels;
    st_.scan_samples = 0;
    st_.fifo_overflowed = false;
    tagged_ = is_tagged(code);
    packet_ = Record{};
    packet_pos_ = 30;
    packet_seq_ = 0;
    next_channel_ = 0;
    counter_ = 0;
    sample_seconds_ = 0;
    rate_t0_ = now;
    rate_base_samples_ = 0;
}

void DeviceModel::stop_scan_locked()
{
    st_.scanning = false;  // a partly filled packet is dropped
    packet_ = Record{};
    packet_pos_ = 30;
}

uint32_t DeviceModel::analog_code_locked(unsigned channel, double seconds) const
{
    const double volts =
        channel == dac_channel_ ? analog::dac_volts(st_.dac_code) : analog::sine_volts(channel, seconds);
    return analog::code_for_volts(volts, st_.offset_error, st_.gain_error);
}

void DeviceModel::produce_locked(Clock::time_point now)
{
    if (!producing_locked()) return;
    const double elapsed = std::chrono::duration<double>(now - rate_t0_).count();
    uint64_t due = rate_base_samples_ + static_cast<uint64_t>(std::max(0.0, elapsed) * rate_locked());
    if (faults_.stall_after_samples != 0) due = std::min(due, faults_.stall_after_samples);
    while (st_.scan_samples < due) produce_sample_locked();
}

void DeviceModel::produce_sample_locked()
{
    const uint8_t ch = next_channel_;
    next_channel_ = static_cast<uint8_t>(ch + 1 >= std::max<uint8_t>(st_.scan_channels, 1) ? 0 : ch + 1);
    uint32_t code = 0;
    switch (signal_.kind) {
    case SignalKind::counter: code = counter_++ & 0xFFFFFF; break;
    case SignalKind::constant: code = signal_.code & 0xFFFFFF; break;
    case SignalKind::sine: code = analog_code_locked(ch, sample_seconds_); break;
    }
    sample_seconds_ += (st_.divider + 1) / kClockHz;  // device time, independent of the clock scale
    push_byte_locked(static_cast<uint8_t>(code >> 16));
    push_byte_locked(static_cast<uint8_t>(code >> 8));
    push_byte_locked(static_cast<uint8_t>(code));
    if (tagged_) push_byte_locked(static_cast<uint8_t>(kTagHighNibble | (ch & 0x0F)));
    ++st_.scan_samples;
    ++st_.samples_produced;
    if (faults_.overflow_after_samples != 0 && st_.scan_samples >= faults_.overflow_after_samples)
        st_.fifo_overflowed = true;
}

void DeviceModel::push_byte_locked(uint8_t b)
{
    packet_.bytes[packet_pos_] = b;
    if (packet_pos_ == 1)
        emit_packet_locked();
    else
        --packet_pos_;
}

void DeviceModel::emit_packet_locked()
{
    packet_.bytes[0] = packet_seq_++;
    if (fifo_.size() >= fifo_capacity_) {
        st_.fifo_overflowed = true;  // the host did not read: this packet is lost
    } else {
        if (faults_.garble) garble_locked(packet_, kRecordSize);  // data, sequence and status bits 1..7
        packet_.bytes[31] = static_cast<uint8_t>((packet_.bytes[31] & 0xFE) | (st_.fifo_overflowed ? 0x01 : 0x00));
        fifo_.push_back(packet_);
        ++records_queued_;
    }
    packet_ = Record{};
    packet_pos_ = 30;
}

DeviceModel::Clock::time_point DeviceModel::next_packet_due_locked() const
{
    const std::size_t bytes_per_sample = tagged_ ? 4 : 3;
    const uint64_t missing = (packet_pos_ + bytes_per_sample - 1) / bytes_per_sample;
    const double at = static_cast<double>(st_.scan_samples + missing - rate_base_samples_) / rate_locked();
    return rate_t0_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
}

bool DeviceModel::disconnect_due_locked(Clock::time_point now) const
{
    // Held until the bus listens: firing into no listener would lose the unplug
    // for good (the bus attaches it after all its devices are made).
    if (disconnect_fired_ || !st_.connected || !disconnect_listener_) return false;
    if (faults_.disconnect_after_samples != 0 && st_.scanning && st_.scan_samples >= faults_.disconnect_after_samples)
        return true;
    return faults_.disconnect_after_ms != 0 &&
           now >= faults_set_at_ + std::chrono::milliseconds(faults_.disconnect_after_ms);
}

void DeviceModel::clock_main()
{
    prctl(PR_SET_TIMERSLACK, 1UL);  // precise wake-ups: the packet timing follows the rate
    std::unique_lock lk(mu_);
    uint64_t notified = records_queued_;
    while (!quit_) {
        const auto now = Clock::now();
        produce_locked(now);
        const bool data = records_queued_ != notified;
        const bool disconnect = disconnect_due_locked(now);
        if (data || disconnect) {
            notified = records_queued_;
            if (disconnect) disconnect_fired_ = true;
            auto on_data = data ? data_listener_ : nullptr;
            auto on_disconnect = disconnect ? disconnect_listener_ : nullptr;
            lk.unlock();
            if (on_data) on_data();
            if (on_disconnect) on_disconnect();
            lk.lock();
            continue;
        }
        auto next = Clock::time_point::max();
        if (producing_locked()) next = std::max(next_packet_due_locked(), now + kMinWakeInterval);
        if (faults_.disconnect_after_samples != 0 && producing_locked()) next = std::min(next, now + kMinWakeInterval);
        if (faults_.disconnect_after_ms != 0 && !disconnect_fired_ && st_.connected && disconnect_listener_)
            next = std::min(next, faults_set_at_ + std::chrono::milliseconds(faults_.disconnect_after_ms));
        if (next == Clock::time_point::max())
            wake_.wait(lk);
        else
            wake_.wait_until(lk, next);
    }
}

}  // namespace kdsim

// SPDX-License-Identifier: MIT
// Commands, replies and state of the simulated firmware.
#include "device_model.h"

#include <algorithm>

#include "analog.h"

namespace kdsim {

namespace {

constexpr std::size_t kShortReplyLength = 16;

bool check_byte_ok(const std::array<uint8_t, kCommandSize> &c)
{
    return c[0] == cmd::rate || c[2] == static_cast<uint8_t>(c[0] + c[1]);
}

double seconds_between(DeviceModel::Clock::time_point from, DeviceModel::Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

DeviceModel::DeviceModel(DeviceSpec deviceSpec, double clock_scale, Clock::time_point epoch)
    : number_(deviceSpec.number), foreign_(deviceSpec.foreign), clock_scale_(clock_scale > 0 ? clock_scale : 1.0),
      epoch_(epoch), dac_channel_(deviceSpec.dac_channel),
      fifo_capacity_(std::max<std::size_t>(deviceSpec.fifo_packets, 1)),
      fresh_refuses_connect_(deviceSpec.fresh_refuses_connect), signal_(deviceSpec.signal),
      faults_(std::move(deviceSpec.faults)), faults_set_at_(epoch)
{
    power_on_locked();
    clock_ = std::thread([this] { clock_main(); });
}

DeviceModel::~DeviceModel()
{
    stop();
}

void DeviceModel::stop()
{
    {
        std::lock_guard lk(mu_);
        quit_ = true;
    }
    wake_.notify_all();
    if (clock_.joinable() && clock_.get_id() != std::this_thread::get_id()) clock_.join();
}

std::vector<LoggedCommand> DeviceModel::command_log() const
{
    std::lock_guard lk(mu_);
    return log_;
}

void DeviceModel::clear_command_log()
{
    std::lock_guard lk(mu_);
    log_.clear();
}

DeviceState DeviceModel::state() const
{
    std::lock_guard lk(mu_);
    DeviceState s = st_;
    s.conversions_per_second = rate_locked();
    s.fifo_records = fifo_.size();
    return s;
}

Faults DeviceModel::faults() const
{
    std::lock_guard lk(mu_);
    return faults_;
}

void DeviceModel::set_faults(const Faults &f)
{
    {
        std::lock_guard lk(mu_);
        faults_ = f;
        faults_set_at_ = Clock::now();
        disconnect_fired_ = false;
    }
    wake_.notify_all();
}

void DeviceModel::set_signal(Signal s)
{
    std::lock_guard lk(mu_);
    signal_ = s;
}

void DeviceModel::set_command_observer(std::function<void(const LoggedCommand &)> f)
{
    std::lock_guard lk(mu_);
    command_observer_ = std::move(f);
}

void DeviceModel::set_data_listener(std::function<void()> f)
{
    std::lock_guard lk(mu_);
    data_listener_ = std::move(f);
}

void DeviceModel::set_disconnect_listener(std::function<void()> f)
{
    std::function<void()> due_now;
    {
        std::lock_guard lk(mu_);
        disconnect_listener_ = std::move(f);
        if (disconnect_due_locked(Clock::now())) {
            disconnect_fired_ = true;
            due_now = disconnect_listener_;
        }
    }
    // A timed unplug already due happens before this returns, so before the
    // bus serves anyone; a later one is the clock's.
    if (due_now) due_now();
    wake_.notify_all();
}

WriteOutcome DeviceModel::receive(std::span<const uint8_t> data)
{
    const auto now = Clock::now();
    std::vector<LoggedCommand> received;
    std::function<void(const LoggedCommand &)> observer;
    {
        std::lock_guard lk(mu_);
        if (!data.empty()) {
            const WriteOutcome fault = write_fault_locked(data[0]);
            if (fault != WriteOutcome::accepted) return fault;  // never reached the firmware
        }
        // A transfer carries whole commands; a short tail is padded with zeros.
        for (std::size_t off = 0; off < data.size(); off += kCommandSize) {
            LoggedCommand lc{seconds_between(epoch_, now), {}};
            const std::size_t n = std::min(kCommandSize, data.size() - off);
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(off), n, lc.bytes.begin());
            log_.push_back(lc);
            received.push_back(lc);
            if (!foreign_ && st_.connected) process_command_locked(lc.bytes, now);
        }
        observer = command_observer_;
    }
    wake_.notify_all();  // a scan may have started or the rate changed
    if (observer)
        for (const auto &c : received) observer(c);
    return WriteOutcome::accepted;
}

WriteOutcome DeviceModel::write_fault_locked(uint8_t command)
{
    auto &list = faults_.write_errors;
    const auto it = std::find_if(list.begin(), list.end(), [&](const WriteFault &w) { return w.command == command; });
    if (it == list.end()) return WriteOutcome::accepted;
    const WriteError e = it->error;
    if (it->count > 0 && --it->count == 0) list.erase(it);
    switch (e) {
    case WriteError::stall: return WriteOutcome::stall;
    case WriteError::io: return WriteOutcome::io;
    case WriteError::timeout: return WriteOutcome::never_completes;
    }
    return WriteOutcome::accepted;
}

void DeviceModel::process_command_locked(const std::array<uint8_t, kCommandSize> &c, Clock::time_point now)
{
    if (!check_byte_ok(c)) return;  // the firmware drops a garbled command
    const bool afterConnectCheck = connect_check_pending_;
    connect_check_pending_ = c[0] == cmd::connect_check;
    switch (c[0]) {
    case cmd::signon:
        st_.signed_on = true;
        signon_reply_held_ = false;
        if (swallow_reply_locked()) break;
        if (faults_.signon_second_read) {
            signon_reply_held_ = true;
            in_reads_since_signon_ = 0;
        } else {
            queue_reply_locked(signon_reply());
        }
        break;
    case cmd::reset: power_on_locked(); break;
    case cmd::digout: st_.digital_outputs = c[1]; break;
    case cmd::channel: st_.channel = c[1]; break;
    case cmd::connect_check: break;
    case cmd::dac: st_.dac_code = static_cast<uint16_t>(std::min(0x3FFF, c[1] * 64 + (c[3] >> 2))); break;
    case cmd::get_conversion:
        if (!swallow_reply_locked()) {
            Record r = conversion_reply_locked(now);
            if (afterConnectCheck && fresh_refuses_connect_ && !st_.signed_on) r.bytes[26] = 0xFF;
            queue_reply_locked(r);
        }
        break;
    case cmd::offset_cal: st_.offset_error = 0; break;
    case cmd::fullscale_cal: st_.gain_error = 0; break;
    case cmd::syscal:
        st_.offset_error = 0;
        st_.gain_error = 0;
        break;
    case cmd::rate: {
        const uint8_t low = c[1], mid = c[2], high = c[3];
        set_divider_locked(static_cast<uint16_t>(low | (mid & 0x1F) << 8), now);
        if (swallow_reply_locked()) break;
        Record r;
        const uint8_t echo[] = {0x01, 0x02, 0x03, 0x22, high, mid, low};
        std::copy(std::begin(echo), std::end(echo), r.bytes.begin() + 24);
        if (faults_.wrong_rate_echo > 0) {
            --faults_.wrong_rate_echo;
            r.bytes[30] = static_cast<uint8_t>(~low);
        }
        queue_reply_locked(r);
        break;
    }
    case cmd::end_scan: {
        stop_scan_locked();
        if (swallow_reply_locked()) break;
        Record r;
        const uint8_t echo[] = {0x01, 0x02, 0x03, 0x23, 0x00};
        std::copy(std::begin(echo), std::end(echo), r.bytes.begin() + 24);
        queue_reply_locked(r);  // behind the scan records still queued
        break;
    }
    default: start_scan_locked(c[0], c[1], now); break;
    }
}

void DeviceModel::power_on_locked()
{
    stop_scan_locked();
    fifo_.clear();
    signon_reply_held_ = false;
    st_.signed_on = false;
    st_.fifo_overflowed = false;
    st_.divider = kPowerOnDivider;
    st_.channel = 0;
    st_.digital_outputs = 0;
    st_.dac_code = 0;
    st_.offset_error = analog::kPowerOnOffsetError;
    st_.gain_error = analog::kPowerOnGainError;
}

void DeviceModel::port_reset()
{
    std::lock_guard lk(mu_);
    power_on_locked();
    ++st_.port_resets;
}

void DeviceModel::mark_unplugged()
{
    {
        std::lock_guard lk(mu_);
        st_.connected = false;
        stop_scan_locked();
        fifo_.clear();
    }
    wake_.notify_all();
}

bool DeviceModel::swallow_reply_locked()
{
    if (faults_.no_reply == 0) return false;
    --faults_.no_reply;
    return true;
}

void DeviceModel::garble_locked(Record &r, std::size_t bytes)
{
    if (garble_state_ == 0) garble_state_ = faults_.garble;
    for (std::size_t i = 0; i < bytes; ++i) {
        garble_state_ ^= garble_state_ << 13;
        garble_state_ ^= garble_state_ >> 17;
        garble_state_ ^= garble_state_ << 5;
        r.bytes[i] = static_cast<uint8_t>(garble_state_);
    }
}

void DeviceModel::queue_reply_locked(Record r)
{
    if (faults_.garble) garble_locked(r, kRecordSize);
    if (faults_.short_reply > 0) {
        --faults_.short_reply;
        r.length = kShortReplyLength;
    }
    r.ends_transfer = true;
    fifo_.push_back(r);  // replies are never dropped, even with the FIFO full
}

DeviceModel::Record DeviceModel::signon_reply() const
{
    Record r;
    r.bytes[26] = 0x02;
    r.bytes[27] = 0x23;
    r.bytes[29] = 0x8C;
    return r;
}

DeviceModel::Record DeviceModel::conversion_reply_locked(Clock::time_point now)
{
    uint32_t code = 0;
    switch (signal_.kind) {
    case SignalKind::counter: code = counter_++ & 0xFFFFFF; break;
    case SignalKind::constant: code = signal_.code & 0xFFFFFF; break;
    case SignalKind::sine: code = analog_code_locked(st_.channel, seconds_between(epoch_, now) * clock_scale_); break;
    }
    Record r;
    // The inputs loop back in bits 0..3; bits 4..7 are not inputs.
    r.bytes[0] = static_cast<uint8_t>(((0xA0 | faults_.digin_high_bits) & 0xF0) | (st_.digital_outputs & 0x0F));
    r.bytes[26] = faults_.refuse_connect ? 0xFF : 0x00;
    r.bytes[28] = static_cast<uint8_t>(code);
    r.bytes[29] = static_cast<uint8_t>(code >> 8);
    r.bytes[30] = static_cast<uint8_t>(code >> 16);
    return r;
}

void DeviceModel::in_transfer_submitted()
{
    std::lock_guard lk(mu_);
    if (signon_reply_held_ && ++in_reads_since_signon_ == 2) {
        signon_reply_held_ = false;
        queue_reply_locked(signon_reply());
    }
}

bool DeviceModel::has_records() const
{
    std::lock_guard lk(mu_);
    return !fifo_.empty();
}

InFill DeviceModel::fill(std::span<uint8_t> transfer, std::size_t filled)
{
    std::lock_guard lk(mu_);
    InFill out;
    std::size_t pos = std::min(filled, transfer.size());
    if (pos == 0) read_limit_ = transfer.size();  // a read not yet started
    while (!fifo_.empty()) {
        const Record &r = fifo_.front();
        if (pos == 0 && !r.ends_transfer && faults_.short_reads && ++scan_reads_ % faults_.short_reads == 0)
            read_limit_ = std::max(kRecordSize, transfer.size() / kRecordSize / 2 * kRecordSize);
        const std::size_t room = read_limit_ - pos;
        if (r.length > room) {
            if (pos == 0) {  // the record cannot fit this read at all: babble
                std::copy_n(r.bytes.begin(), room, transfer.begin());
                out.bytes = room;
                out.babble = true;
                fifo_.pop_front();
            }
            out.complete = true;
            return out;
        }
        std::copy_n(r.bytes.begin(), r.length, transfer.begin() + static_cast<std::ptrdiff_t>(pos));
        pos += r.length;
        out.bytes += r.length;
        const bool ends = r.ends_transfer;
        fifo_.pop_front();
        if (ends) {
            out.complete = true;
            return out;
        }
    }
    // Records are packed: a read completes once it has no room for another.
    out.complete = pos > 0 && read_limit_ - pos < kRecordSize;
    return out;
}

}  // namespace kdsim

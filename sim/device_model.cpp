// SPDX-License-Identifier: MIT
// Commands, replies and state of the simulated firmware.
#include "device_model.h"

#include <algorithm>

#include "analog.h"

namespace kdsim {

namespace {

constexpr std::size_t kShortReplyLength = 16;

bool checkByteOk(const std::array<uint8_t, kCommandSize> &c)
{
    // CMD_RATE carries divider bits in byte 2, so it has no room for a check byte and passes
    // unchecked. For other codes byte 2 is the sum of bytes 0 and 1 modulo 256: 0x0A with 0xFF
    // gives 0x109, so 0x09 is expected.
    return c[0] == cmd::rate || c[2] == static_cast<uint8_t>(c[0] + c[1]);
}

double secondsBetween(DeviceModel::Clock::time_point from, DeviceModel::Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

DeviceModel::DeviceModel(DeviceSpec deviceSpec, double clockScale, Clock::time_point epoch)
    : number_(deviceSpec.number), foreign_(deviceSpec.foreign), clockScale_(clockScale > 0 ? clockScale : 1.0),
      epoch_(epoch), dacChannel_(deviceSpec.dacChannel),
      fifoCapacity_(std::max<std::size_t>(deviceSpec.fifoPackets, 1)),
      freshRefusesConnect_(deviceSpec.freshRefusesConnect), signal_(deviceSpec.signal),
      faults_(std::move(deviceSpec.faults)), faultsSetAt_(epoch)
{
    powerOnLocked();
    // The thread starts last because clockMain uses the members at once. Until then no other
    // thread can reach them, which is why powerOnLocked above runs without the lock.
    clock_ = std::thread([this] { clockMain(); });
}

DeviceModel::~DeviceModel()
{
    stop();
}

// The flag is set under the lock so that the clock thread cannot miss it between testing quit_ and
// going to sleep. The join comes after the lock is released, as clockMain needs the lock to leave
// its loop. A listener may call this on the clock thread, which must not join itself.
void DeviceModel::stop()
{
    {
        std::lock_guard lk(mu_);
        quit_ = true;
    }
    wake_.notify_all();
    if (clock_.joinable() && clock_.get_id() != std::this_thread::get_id()) clock_.join();
}

std::vector<LoggedCommand> DeviceModel::commandLog() const
{
    std::lock_guard lk(mu_);
    return log_;
}

void DeviceModel::clearCommandLog()
{
    std::lock_guard lk(mu_);
    log_.clear();
}

DeviceState DeviceModel::state() const
{
    std::lock_guard lk(mu_);
    // The rate and the queue length are not kept up to date in st_; they are filled into the copy
    // here. No samples are produced for the call, so the counts stand as of the last production.
    DeviceState s = st_;
    s.conversionsPerSecond = rateLocked();
    s.fifoRecords = fifo_.size();
    return s;
}

Faults DeviceModel::faults() const
{
    std::lock_guard lk(mu_);
    return faults_;
}

void DeviceModel::setFaults(const Faults &f)
{
    {
        std::lock_guard lk(mu_);
        faults_ = f;
        faultsSetAt_ = Clock::now();
        // Rearms the unplug, which otherwise fires once. The wake-up below makes the clock thread
        // drop a deadline worked out from the old faults.
        disconnectFired_ = false;
    }
    wake_.notify_all();
}

void DeviceModel::setSignal(Signal s)
{
    std::lock_guard lk(mu_);
    signal_ = s;
}

void DeviceModel::setCommandObserver(std::function<void(const LoggedCommand &)> f)
{
    std::lock_guard lk(mu_);
    commandObserver_ = std::move(f);
}

void DeviceModel::setDataListener(std::function<void()> f)
{
    std::lock_guard lk(mu_);
    dataListener_ = std::move(f);
}

void DeviceModel::setDisconnectListener(std::function<void()> f)
{
    std::function<void()> dueNow;
    {
        std::lock_guard lk(mu_);
        disconnectListener_ = std::move(f);
        if (disconnectDueLocked(Clock::now())) {
            // Set under the same lock as the check, so the clock thread cannot fire the same
            // unplug again. The listener is copied and called after unlocking, so it can call back
            // into the model.
            disconnectFired_ = true;
            dueNow = disconnectListener_;
        }
    }
    // A timed unplug already due happens before this returns, so before the
    // bus serves anyone; a later one is the clock's.
    if (dueNow) dueNow();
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
            // Only the first command byte of the transfer is matched, and a fault rejects the
            // whole transfer, including further commands in it.
            const WriteOutcome fault = writeFaultLocked(data[0]);
            if (fault != WriteOutcome::accepted) return fault;  // never reached the firmware
        }
        // A transfer carries whole commands; a short tail is padded with zeros.
        for (std::size_t off = 0; off < data.size(); off += kCommandSize) {
            LoggedCommand lc{secondsBetween(epoch_, now), {}};
            // A 20-byte transfer gives commands at offsets 0, 8 and 16; the last copies 4 bytes
            // over the zeroed array.
            const std::size_t n = std::min(kCommandSize, data.size() - off);
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(off), n, lc.bytes.begin());
            log_.push_back(lc);
            received.push_back(lc);
            // A foreign or unplugged device still logs the command and shows it to the observer,
            // but its state does not change.
            if (!foreign_ && st_.connected) processCommandLocked(lc.bytes, now);
        }
        observer = commandObserver_;
    }
    wake_.notify_all();  // a scan may have started or the rate changed
    if (observer)
        for (const auto &c : received) observer(c);
    return WriteOutcome::accepted;
}

WriteOutcome DeviceModel::writeFaultLocked(uint8_t command)
{
    auto &list = faults_.writeErrors;
    const auto it = std::find_if(list.begin(), list.end(), [&](const WriteFault &w) {
        return w.command == command && (!w.whileScanning || st_.scanning);
    });
    if (it == list.end()) return WriteOutcome::accepted;
    const WriteError e = it->error;
    // A count of 0 never reaches the erase, so that fault stays for good. A count of 1 drops to 0
    // and the entry goes after this failure. The error is copied first because erasing invalidates
    // the iterator.
    if (it->count > 0 && --it->count == 0) list.erase(it);
    switch (e) {
    case WriteError::stall: return WriteOutcome::stall;
    case WriteError::io: return WriteOutcome::io;
    case WriteError::timeout: return WriteOutcome::neverCompletes;
    }
    return WriteOutcome::accepted;
}

void DeviceModel::processCommandLocked(const std::array<uint8_t, kCommandSize> &c, Clock::time_point now)
{
    if (!checkByteOk(c)) return;  // the firmware drops a garbled command
    const bool afterConnectCheck = connectCheckPending_;
    // Each valid command rewrites the flag, so only a conversion request directly after the
    // connect check sees it. A garbled command returns earlier and leaves it as it was.
    connectCheckPending_ = c[0] == cmd::connectCheck;
    switch (c[0]) {
    case cmd::signon:
        st_.signedOn = true;
        signonReplyHeld_ = false;
        if (swallowReplyLocked()) break;
        if (faults_.signonSecondRead) {
            signonReplyHeld_ = true;
            inReadsSinceSignon_ = 0;
        } else {
            queueReplyLocked(signonReply());
        }
        break;
    case cmd::reset: powerOnLocked(); break;
    case cmd::digout: st_.digitalOutputs = c[1]; break;
    case cmd::channel: st_.channel = c[1]; break;
    case cmd::connectCheck: break;
    // Byte 1 gives the upper 8 bits and the top six bits of byte 3 the lower 6; byte 2 is taken by
    // the check. For example 0x80 and 0x04 give 128 * 64 + 1 = 8193, and the largest sum is 255 *
    // 64 + 63 = 0x3FFF.
    case cmd::dac: st_.dacCode = static_cast<uint16_t>(std::min(0x3FFF, c[1] * 64 + (c[3] >> 2))); break;
    case cmd::getConversion:
        if (!swallowReplyLocked()) {
            Record r = conversionReplyLocked(now);
            if (afterConnectCheck && freshRefusesConnect_ && !st_.signedOn) r.bytes[26] = 0xFF;
            queueReplyLocked(r);
        }
        break;
    case cmd::offsetCal: st_.offsetError = 0; break;
    case cmd::fullscaleCal: st_.gainError = 0; break;
    case cmd::syscal:
        st_.offsetError = 0;
        st_.gainError = 0;
        break;
    case cmd::rate: {
        const uint8_t low = c[1], mid = c[2], high = c[3];
        // Low 0xFF and mid 0x0B give 0x0BFF = 3071, so 307200 / 3072 = 100 conversions/s. The new
        // rate holds even if the reply is swallowed below.
        setDividerLocked(static_cast<uint16_t>(low | (mid & 0x1F) << 8), now);
        if (swallowReplyLocked()) break;
        Record r;
        const uint8_t echo[] = {0x01, 0x02, 0x03, 0x22, high, mid, low};
        // The seven bytes land in 24..30, which puts the low divider byte in byte 30, the one the
        // wrong-echo fault inverts. The echo returns mid unmasked.
        std::copy(std::begin(echo), std::end(echo), r.bytes.begin() + 24);
        if (faults_.wrongRateEcho > 0) {
            --faults_.wrongRateEcho;
            r.bytes[30] = static_cast<uint8_t>(~low);
        }
        queueReplyLocked(r);
        break;
    }
    case cmd::endScan: {
        if (faults_.ignoreEndScan) break;
        stopScanLocked();
        if (swallowReplyLocked()) break;
        Record r;
        const uint8_t echo[] = {0x01, 0x02, 0x03, 0x23, 0x00};
        std::copy(std::begin(echo), std::end(echo), r.bytes.begin() + 24);
        queueReplyLocked(r);  // behind the scan records still queued
        break;
    }
    // Starting a scan queues no reply; the scan records themselves are the answer.
    default: startScanLocked(c[0], c[1], now); break;
    }
}

void DeviceModel::powerOnLocked()
{
    stopScanLocked();
    fifo_.clear();
    signonReplyHeld_ = false;
    st_.signedOn = false;
    st_.fifoOverflowed = false;
    // Written directly, not through setDividerLocked: the scan is already stopped, and
    // startScanLocked takes a new time base for the next one.
    st_.divider = kPowerOnDivider;
    st_.channel = 0;
    st_.digitalOutputs = 0;
    st_.dacCode = 0;
    st_.offsetError = analog::kPowerOnOffsetError;
    st_.gainError = analog::kPowerOnGainError;
}

void DeviceModel::portReset()
{
    std::lock_guard lk(mu_);
    powerOnLocked();
    ++st_.portResets;
}

void DeviceModel::markUnplugged()
{
    {
        std::lock_guard lk(mu_);
        // Nothing sets this back to true. The clock thread, woken below, then finds no sample or
        // unplug due and sleeps without a deadline.
        st_.connected = false;
        stopScanLocked();
        fifo_.clear();
    }
    wake_.notify_all();
}

// Uses up one count of the fault per call, so a command must ask exactly once for each reply it
// would send.
bool DeviceModel::swallowReplyLocked()
{
    if (faults_.noReply == 0) return false;
    --faults_.noReply;
    return true;
}

void DeviceModel::garbleLocked(Record &r, std::size_t bytes)
{
    // Seeds on first use. The shifts below would keep a zero state at zero, and never turn a
    // non-zero one into zero. A state of 1 becomes 0x42021, so the first byte is 0x21.
    if (garbleState_ == 0) garbleState_ = faults_.garble;
    for (std::size_t i = 0; i < bytes; ++i) {
        garbleState_ ^= garbleState_ << 13;
        garbleState_ ^= garbleState_ >> 17;
        garbleState_ ^= garbleState_ << 5;
        r.bytes[i] = static_cast<uint8_t>(garbleState_);
    }
}

void DeviceModel::queueReplyLocked(Record r)
{
    if (faults_.garble) garbleLocked(r, kRecordSize);
    if (faults_.shortReply > 0) {
        --faults_.shortReply;
        // Cuts off bytes 16..31, where the sign-on, rate and end-scan replies have all their
        // content.
        r.length = kShortReplyLength;
    }
    r.endsTransfer = true;
    fifo_.push_back(r);  // replies are never dropped, even with the FIFO full
}

DeviceModel::Record DeviceModel::signonReply() const
{
    Record r;
    r.bytes[26] = 0x02;
    r.bytes[27] = 0x23;
    r.bytes[29] = 0x8C;
    return r;
}

DeviceModel::Record DeviceModel::conversionReplyLocked(Clock::time_point now)
{
    uint32_t code = 0;
    switch (signal_.kind) {
    // Shares the counter with the scan stream, so a request during a scan takes a value that the
    // stream then skips. Starting a scan sets it back to 0.
    case SignalKind::counter: code = counter_++ & 0xFFFFFF; break;
    case SignalKind::constant: code = signal_.code & 0xFFFFFF; break;
    case SignalKind::sine: code = analogCodeLocked(st_.channel, secondsBetween(epoch_, now) * clockScale_); break;
    }
    Record r;
    // The inputs loop back in bits 0..3; bits 4..7 are not inputs.
    r.bytes[0] = static_cast<uint8_t>(((0xA0 | faults_.diginHighBits) & 0xF0) | (st_.digitalOutputs & 0x0F));
    r.bytes[26] = faults_.refuseConnect ? 0xFF : 0x00;
    // Least significant byte first: 0x800000 leaves 28 and 29 at 0 and puts 0x80 in byte 30. Scan
    // packets, filled from byte 30 downwards, also have the high byte at the higher index.
    r.bytes[28] = static_cast<uint8_t>(code);
    r.bytes[29] = static_cast<uint8_t>(code >> 8);
    r.bytes[30] = static_cast<uint8_t>(code >> 16);
    return r;
}

void DeviceModel::inTransferSubmitted()
{
    std::lock_guard lk(mu_);
    // The short circuit counts reads only while a reply is held, so the first read after sign-on
    // finds nothing and the second queues the reply.
    if (signonReplyHeld_ && ++inReadsSinceSignon_ == 2) {
        signonReplyHeld_ = false;
        queueReplyLocked(signonReply());
    }
}

bool DeviceModel::hasRecords() const
{
    std::lock_guard lk(mu_);
    return !fifo_.empty();
}

// May be called repeatedly for one read, with `filled` telling what earlier calls put in.
// readLimit_ is set at the start of a read and kept in the model, so a shortened read stays short
// across calls.
InFill DeviceModel::fill(std::span<uint8_t> transfer, std::size_t filled)
{
    std::lock_guard lk(mu_);
    InFill out;
    // What the firmware's clock has made by now is in the FIFO, even when the
    // clock thread has not run for a while (a busy host): a device sends all
    // along, so a read never finds it silent while it streams.
    produceLocked(Clock::now());
    std::size_t pos = std::min(filled, transfer.size());
    if (pos == 0) readLimit_ = transfer.size();  // a read not yet started
    while (!fifo_.empty()) {
        const Record &r = fifo_.front();
        // Only reads that begin with a scan record are counted. The limit is half the whole
        // records, rounded down but at least one: 512 bytes become 256, and 96 become 32.
        if (pos == 0 && !r.endsTransfer && faults_.shortReads && ++scanReads_ % faults_.shortReads == 0)
            readLimit_ = std::max(kRecordSize, transfer.size() / kRecordSize / 2 * kRecordSize);
        const std::size_t room = readLimit_ - pos;
        // With data already in the read, it completes here and the record stays queued for the
        // next one.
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
        // Copied out because r refers to the front record, which pop_front destroys.
        const bool ends = r.endsTransfer;
        if (!ends) ++st_.scanPacketsSent;
        fifo_.pop_front();
        if (ends) {
            out.complete = true;
            return out;
        }
    }
    // Records are packed: a read completes once it has no room for another.
    out.complete = pos > 0 && readLimit_ - pos < kRecordSize;
    return out;
}

}  // namespace kdsim

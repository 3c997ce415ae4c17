// SPDX-License-Identifier: MIT
// The simulated device's firmware: takes 8-byte commands, produces 32-byte
// records for the IN endpoint, runs the sample clock. No USB, no GLib: the
// bus adapter (kdsim.h) moves bytes between URBs and this model.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace kdsim {

inline constexpr std::size_t kCommandSize = 8;
inline constexpr std::size_t kRecordSize = 32;
inline constexpr double kClockHz = 307200.0;     // conversions/s at divider 0
inline constexpr uint32_t kZeroCode = 0x800000;  // 0 V
inline constexpr double kVoltsPerCount = 5.9604645e-7;
inline constexpr double kDacCountsPerVolt = 3276.0;
inline constexpr uint16_t kPowerOnDivider = 3071;  // 100 conversions/s until CMD_RATE

// Command codes the firmware understands; any other code with a valid check
// byte starts a scan (byte 0 = scan code, byte 1 = channel count).
namespace cmd {
inline constexpr uint8_t signon = 0x00, reset = 0x01, digout = 0x02, channel = 0x04, connectCheck = 0x06, dac = 0x0A,
                         getConversion = 0x81, offsetCal = 0x82, fullscaleCal = 0x83, rate = 0x84, syscal = 0x85,
                         endScan = 0x8A;
}

enum class SignalKind { sine, counter, constant };
struct Signal {
    SignalKind kind = SignalKind::sine;
    uint32_t code = 0;  // 24-bit raw code for `constant`
};

enum class WriteError { stall, io, timeout };  // libusb: LIBUSB_ERROR_PIPE, _IO, _TIMEOUT
struct WriteFault {
    uint8_t command = 0;
    WriteError error = WriteError::stall;
    unsigned count = 0;  // 0 = every write of that command byte fails, else the next `count`
    bool whileScanning = false;  // only the writes that come while a scan runs (a scan's end-scan command)
};

struct Faults {
    bool refuseConnect = false;           // conversion reply byte 26 = 0xFF
    unsigned noReply = 0;                 // the next N answered commands get no reply at all
    unsigned shortReply = 0;              // the next N replies arrive as a 16-byte transfer
    unsigned wrongRateEcho = 0;           // the next N rate echoes are wrong (byte 30 inverted)
    bool signonSecondRead = false;        // sign-on reply only to the 2nd IN read after CMD_SIGNON
    std::vector<WriteFault> writeErrors;  // failed writes are not received (not logged, no effect)
    uint64_t stallAfterSamples = 0;       // 0 = off; per scan: stop producing after N samples
    uint64_t overflowAfterSamples = 0;    // per scan: FIFO-overflow bit set after N samples
    uint64_t disconnectAfterSamples = 0;  // per scan: unplug after N samples
    uint64_t disconnectAfterMs = 0;       // unplug T ms after the faults were set (or bus creation)
    unsigned shortReads = 0;              // every Nth read of scan data completes with half its records
    uint32_t garble = 0;                  // non-zero (the seed): every record carries random bytes:
                                          // scan packets in bytes 0..30 and bits 1..7 of 31, replies in all 32
    uint8_t diginHighBits = 0;            // set in bits 4..7 of conversion reply byte 0, above the inputs
    bool ignoreEndScan = false;           // CMD_END_SCAN is heard (logged) but not obeyed: no stop, no echo
};

struct DeviceSpec {
    bool foreign = false;  // a device of another vendor: enumerates, answers nothing
    uint16_t number = 1;   // bcdDevice
    Signal signal;
    uint8_t dacChannel = 7;  // with the sine signal this channel reads the DAC (0xFF: none in practice)
    Faults faults;
    std::size_t fifoPackets = 4096;  // bound of the device FIFO, in 32-byte records
    std::string serial;              // serial number string; empty: "KD" and the number
    // A fresh device (power-on, CMD_RESET or port reset, until CMD_SIGNON)
    // refuses the connect check: byte 26 = 0xFF in the conversion reply that
    // follows CMD_CONNECT_CHECK. kdusb tells a signed-on device by it.
    bool freshRefusesConnect = false;
};

// Shorthands (designated initializers of a partial DeviceSpec trip -Wextra on GCC 12).
inline DeviceSpec familyDevice(uint16_t number = 1, Signal signal = {})
{
    DeviceSpec d;
    d.number = number;
    d.signal = signal;
    return d;
}
inline DeviceSpec foreignDevice()
{
    DeviceSpec d;
    d.foreign = true;
    return d;
}

struct LoggedCommand {
    double seconds;  // since the bus (or the model) was created
    std::array<uint8_t, kCommandSize> bytes;
};

struct DeviceState {
    bool signedOn = false;
    bool scanning = false;
    bool connected = true;            // false once unplugged
    bool fifoOverflowed = false;      // sticky for the running scan
    uint16_t divider = 0;             // 13 bits
    double conversionsPerSecond = 0;  // 307200/(divider+1) times the clock scale
    uint8_t channel = 0;
    uint8_t digitalOutputs = 0;
    uint16_t dacCode = 0;     // 14 bits
    int32_t offsetError = 0;  // counts, removed by offset or system calibration
    double gainError = 0;     // relative, removed by full-scale or system calibration
    uint8_t scanCode = 0;
    uint8_t scanChannels = 0;
    uint64_t samplesProduced = 0;  // since creation
    uint64_t scanSamples = 0;      // of the current (or last) scan
    uint64_t scanPacketsSent = 0;  // whole scan packets of that scan moved into IN transfers: what the host got
    std::size_t fifoRecords = 0;   // records waiting for the host
    unsigned portResets = 0;
};

// One IN-endpoint fill step: bytes copied into the transfer and whether the
// transfer is now complete (a reply ends it; scan records pack until full).
struct InFill {
    std::size_t bytes = 0;
    bool complete = false;
    bool babble = false;  // a record did not fit an empty transfer (-EOVERFLOW)
};

enum class WriteOutcome { accepted, stall, io, neverCompletes };

class DeviceModel {  // all public methods are thread-safe
public:
    using Clock = std::chrono::steady_clock;

    explicit DeviceModel(DeviceSpec deviceSpec, double clockScale = 1.0, Clock::time_point epoch = Clock::now());
    ~DeviceModel();
    DeviceModel(const DeviceModel &) = delete;
    DeviceModel &operator=(const DeviceModel &) = delete;

    // --- for tests and tools -------------------------------------------------
    std::vector<LoggedCommand> commandLog() const;
    void clearCommandLog();
    DeviceState state() const;
    Faults faults() const;
    void setFaults(const Faults &);  // replaces all faults; restarts disconnectAfterMs
    void setSignal(Signal);
    uint16_t number() const { return number_; }
    bool foreign() const { return foreign_; }
    // Called (outside the model's lock) for every command received, in order.
    void setCommandObserver(std::function<void(const LoggedCommand &)>);

    // --- for the bus adapter ----------------------------------------------------
    WriteOutcome receive(std::span<const uint8_t> outTransfer);  // one OUT transfer
    void inTransferSubmitted();                                  // counts IN reads
    // Moves queued records into an IN transfer whose first `filled` bytes are taken.
    InFill fill(std::span<uint8_t> transfer, std::size_t filled);
    bool hasRecords() const;
    void portReset();      // USBDEVFS_RESET: back to power-on
    void markUnplugged();  // no more records, ever
    // Called on the clock thread, outside the lock: records were queued.
    void setDataListener(std::function<void()>);
    // Called on the clock thread, outside the lock: a disconnect fault fired.
    // The faults wait for it: none fires before it is set, and one already
    // due fires in this call.
    void setDisconnectListener(std::function<void()>);
    void stop();  // ends the clock thread; listeners are not called afterwards

private:
    struct Record {
        std::array<uint8_t, kRecordSize> bytes{};
        uint8_t length = kRecordSize;
        bool endsTransfer = false;
    };

    void processCommandLocked(const std::array<uint8_t, kCommandSize> &c, Clock::time_point now);
    WriteOutcome writeFaultLocked(uint8_t command);
    void powerOnLocked();
    bool swallowReplyLocked();
    void garbleLocked(Record &r, std::size_t bytes);  // random bytes 0..bytes-1 (garble fault)
    void queueReplyLocked(Record r);
    Record signonReply() const;
    Record conversionReplyLocked(Clock::time_point now);
    void startScanLocked(uint8_t code, uint8_t channels, Clock::time_point now);
    void stopScanLocked();
    void setDividerLocked(uint16_t divider, Clock::time_point now);
    // sample clock (device_clock.cpp)
    double rateLocked() const;
    bool producingLocked() const;
    void produceLocked(Clock::time_point now);
    void produceSampleLocked();
    void pushByteLocked(uint8_t b);
    void emitPacketLocked();
    uint32_t analogCodeLocked(unsigned channel, double seconds) const;
    Clock::time_point nextPacketDueLocked() const;
    bool disconnectDueLocked(Clock::time_point now) const;
    void clockMain();

    const uint16_t number_;
    const bool foreign_;
    const double clockScale_;
    const Clock::time_point epoch_;
    const uint8_t dacChannel_;
    const std::size_t fifoCapacity_;
    const bool freshRefusesConnect_;

    mutable std::mutex mu_;
    std::condition_variable wake_;
    bool quit_ = false;
    std::function<void(const LoggedCommand &)> commandObserver_;
    std::function<void()> dataListener_;
    std::function<void()> disconnectListener_;

    Signal signal_;
    Faults faults_;
    Clock::time_point faultsSetAt_;
    bool disconnectFired_ = false;
    DeviceState st_;
    std::vector<LoggedCommand> log_;
    std::deque<Record> fifo_;
    uint64_t recordsQueued_ = 0;  // by the clock, so it knows when to notify
    unsigned inReadsSinceSignon_ = 0;
    bool connectCheckPending_ = false;  // the next conversion reply answers a connect check
    bool signonReplyHeld_ = false;
    uint32_t counter_ = 0;
    uint32_t garbleState_ = 0;   // xorshift state of the garble fault
    uint64_t scanReads_ = 0;     // reads that took scan data (short-reads fault)
    std::size_t readLimit_ = 0;  // bytes the read being filled may take

    // scan stream assembly
    bool tagged_ = false;
    Record packet_;
    std::size_t packetPos_ = 30;  // next data byte, 30 down to 1
    uint8_t packetSeq_ = 0;
    uint8_t nextChannel_ = 0;
    double sampleSeconds_ = 0;  // device time of the next sample, from scan start
    Clock::time_point rateT0_;
    uint64_t rateBaseSamples_ = 0;  // scanSamples when rateT0_ was taken

    std::thread clock_;
};

}  // namespace kdsim

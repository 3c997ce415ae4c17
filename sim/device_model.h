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
inline constexpr uint8_t signon = 0x00, reset = 0x01, digout = 0x02, channel = 0x04, connect_check = 0x06, dac = 0x0A,
                         get_conversion = 0x81, offset_cal = 0x82, fullscale_cal = 0x83, rate = 0x84, syscal = 0x85,
                         end_scan = 0x8A;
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
};

struct Faults {
    bool refuse_connect = false;            // conversion reply byte 26 = 0xFF
    unsigned no_reply = 0;                  // the next N answered commands get no reply at all
    unsigned short_reply = 0;               // the next N replies arrive as a 16-byte transfer
    unsigned wrong_rate_echo = 0;           // the next N rate echoes are wrong (byte 30 inverted)
    bool signon_second_read = false;        // sign-on reply only to the 2nd IN read after CMD_SIGNON
    std::vector<WriteFault> write_errors;   // failed writes are not received (not logged, no effect)
    uint64_t stall_after_samples = 0;       // 0 = off; per scan: stop producing after N samples
    uint64_t overflow_after_samples = 0;    // per scan: FIFO-overflow bit set after N samples
    uint64_t disconnect_after_samples = 0;  // per scan: unplug after N samples
    uint64_t disconnect_after_ms = 0;       // unplug T ms after the faults were set (or bus creation)
    unsigned short_reads = 0;               // every Nth read of scan data completes with half its records
    uint32_t garble = 0;                    // non-zero (the seed): every record carries random bytes:
                                            // scan packets in bytes 0..30 and bits 1..7 of 31, replies in all 32
    uint8_t digin_high_bits = 0;            // set in bits 4..7 of conversion reply byte 0, above the inputs
};

struct DeviceSpec {
    bool foreign = false;  // a device of another vendor: enumerates, answers nothing
    uint16_t number = 1;   // bcdDevice
    Signal signal;
    uint8_t dac_channel = 7;  // with the sine signal this channel reads the DAC (0xFF: none in practice)
    Faults faults;
    std::size_t fifo_packets = 4096;  // bound of the device FIFO, in 32-byte records
    std::string serial;               // serial number string; empty: "KD" and the number
    // A fresh device (power-on, CMD_RESET or port reset, until CMD_SIGNON)
    // refuses the connect check: byte 26 = 0xFF in the conversion reply that
    // follows CMD_CONNECT_CHECK. kdusb tells a signed-on device by it.
    bool fresh_refuses_connect = false;
};

// Shorthands (designated initializers of a partial DeviceSpec trip -Wextra on GCC 12).
inline DeviceSpec family_device(uint16_t number = 1, Signal signal = {})
{
    DeviceSpec d;
    d.number = number;
    d.signal = signal;
    return d;
}
inline DeviceSpec foreign_device()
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
    bool signed_on = false;
    bool scanning = false;
    bool connected = true;              // false once unplugged
    bool fifo_overflowed = false;       // sticky for the running scan
    uint16_t divider = 0;               // 13 bits
    double conversions_per_second = 0;  // 307200/(divider+1) times the clock scale
    uint8_t channel = 0;
    uint8_t digital_outputs = 0;
    uint16_t dac_code = 0;     // 14 bits
    int32_t offset_error = 0;  // counts, removed by offset or system calibration
    double gain_error = 0;     // relative, removed by full-scale or system calibration
    uint8_t scan_code = 0;
    uint8_t scan_channels = 0;
    uint64_t samples_produced = 0;  // since creation
    uint64_t scan_samples = 0;      // of the current (or last) scan
    std::size_t fifo_records = 0;   // records waiting for the host
    unsigned port_resets = 0;
};

// One IN-endpoint fill step: bytes copied into the transfer and whether the
// transfer is now complete (a reply ends it; scan records pack until full).
struct InFill {
    std::size_t bytes = 0;
    bool complete = false;
    bool babble = false;  // a record did not fit an empty transfer (-EOVERFLOW)
};

enum class WriteOutcome { accepted, stall, io, never_completes };

class DeviceModel {  // all public methods are thread-safe
public:
    using Clock = std::chrono::steady_clock;

    explicit DeviceModel(DeviceSpec deviceSpec, double clock_scale = 1.0, Clock::time_point epoch = Clock::now());
    ~DeviceModel();
    DeviceModel(const DeviceModel &) = delete;
    DeviceModel &operator=(const DeviceModel &) = delete;

    // --- for tests and tools -------------------------------------------------
    std::vector<LoggedCommand> command_log() const;
    void clear_command_log();
    DeviceState state() const;
    Faults faults() const;
    void set_faults(const Faults &);  // replaces all faults; restarts disconnect_after_ms
    void set_signal(Signal);
    uint16_t number() const { return number_; }
    bool foreign() const { return foreign_; }
    // Called (outside the model's lock) for every command received, in order.
    void set_command_observer(std::function<void(const LoggedCommand &)>);

    // --- for the bus adapter ----------------------------------------------------
    WriteOutcome receive(std::span<const uint8_t> out_transfer);  // one OUT transfer
    void in_transfer_submitted();                                 // counts IN reads
    // Moves queued records into an IN transfer whose first `filled` bytes are taken.
    InFill fill(std::span<uint8_t> transfer, std::size_t filled);
    bool has_records() const;
    void port_reset();      // USBDEVFS_RESET: back to power-on
    void mark_unplugged();  // no more records, ever
    // Called on the clock thread, outside the lock: records were queued.
    void set_data_listener(std::function<void()>);
    // Called on the clock thread, outside the lock: a disconnect fault fired.
    // The faults wait for it: none fires before it is set, and one already
    // due fires in this call.
    void set_disconnect_listener(std::function<void()>);
    void stop();  // ends the clock thread; listeners are not called afterwards

private:
    struct Record {
        std::array<uint8_t, kRecordSize> bytes{};
        uint8_t length = kRecordSize;
        bool ends_transfer = false;
    };

    void process_command_locked(const std::array<uint8_t, kCommandSize> &c, Clock::time_point now);
    WriteOutcome write_fault_locked(uint8_t command);
    void power_on_locked();
    bool swallow_reply_locked();
    void garble_locked(Record &r, std::size_t bytes);  // random bytes 0..bytes-1 (garble fault)
    void queue_reply_locked(Record r);
    Record signon_reply() const;
    Record conversion_reply_locked(Clock::time_point now);
    void start_scan_locked(uint8_t code, uint8_t channels, Clock::time_point now);
    void stop_scan_locked();
    void set_divider_locked(uint16_t divider, Clock::time_point now);
    // sample clock (device_clock.cpp)
    double rate_locked() const;
    bool producing_locked() const;
    void produce_locked(Clock::time_point now);
    void produce_sample_locked();
    void push_byte_locked(uint8_t b);
    void emit_packet_locked();
    uint32_t analog_code_locked(unsigned channel, double seconds) const;
    Clock::time_point next_packet_due_locked() const;
    bool disconnect_due_locked(Clock::time_point now) const;
    void clock_main();

    const uint16_t number_;
    const bool foreign_;
    const double clock_scale_;
    const Clock::time_point epoch_;
    const uint8_t dac_channel_;
    const std::size_t fifo_capacity_;
    const bool fresh_refuses_connect_;

    mutable std::mutex mu_;
    std::condition_variable wake_;
    bool quit_ = false;
    std::function<void(const LoggedCommand &)> command_observer_;
    std::function<void()> data_listener_;
    std::function<void()> disconnect_listener_;

    Signal signal_;
    Faults faults_;
    Clock::time_point faults_set_at_;
    bool disconnect_fired_ = false;
    DeviceState st_;
    std::vector<LoggedCommand> log_;
    std::deque<Record> fifo_;
    uint64_t records_queued_ = 0;  // by the clock, so it knows when to notify
    unsigned in_reads_since_signon_ = 0;
    bool connect_check_pending_ = false;  // the next conversion reply answers a connect check
    bool signon_reply_held_ = false;
    uint32_t counter_ = 0;
    uint32_t garble_state_ = 0;   // xorshift state of the garble fault
    uint64_t scan_reads_ = 0;     // reads that took scan data (short-reads fault)
    std::size_t read_limit_ = 0;  // bytes the read being filled may take

    // scan stream assembly
    bool tagged_ = false;
    Record packet_;
    std::size_t packet_pos_ = 30;  // next data byte, 30 down to 1
    uint8_t packet_seq_ = 0;
    uint8_t next_channel_ = 0;
    double sample_seconds_ = 0;  // device time of the next sample, from scan start
    Clock::time_point rate_t0_;
    uint64_t rate_base_samples_ = 0;  // scan_samples when rate_t0_ was taken

    std::thread clock_;
};

}  // namespace kdsim

// SPDX-License-Identifier: MIT
// One device of the family, opened and brought to the signed-on state by the
// rule of "Settings that last" (README): connected without a sign-on when it
// answers as signed on, signed on when it is fresh or when asked to.
#pragma once

#include <cstdint>
#include <optional>

#include "devices.h"

namespace kdusb {

// A rate as asked for and the achievable rate the device runs at for it, both
// in Hz, all channels together. Made once per request (rateFor), so that every
// step of a command uses the same conversion.
struct Rate {
    double requested = 0;
    double achievable = 0;
};

// Throws UsageError outside the device's range.
Rate rateFor(double requested);

struct ConnectOptions {
    kdhost::DeviceChoice device;  // default: the first device of the family
    std::optional<Rate> rate;     // sign-on rate (default 1000 Hz)
    bool signOn = false;          // --signon: sign on even a signed-on device
    bool verbose = false;         // the library's diagnostics (on standard error)
};

class Session {
public:
    // Opens the device, signs on when the rule says so; throws Failure.
    explicit Session(const ConnectOptions &options);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const kdhost::DeviceInfo &device() const { return device_; }
    uint16_t number() const { return device_.number; }
    // The rate this session signed on or programmed at; nullopt when it did
    // neither (the device keeps the rate it had).
    std::optional<double> rate() const { return rate_; }
    bool signedOnNow() const { return signedOnNow_; }  // this session ran the sign-on
    bool verbose() const { return verbose_; }
    // The library's debug flag for the next call (some entry points clear it).
    unsigned char debug() const;

    // Sign on again (port reset: the device's settings go back to power-on).
    void signOn(const Rate &rate);
    // Program the rate without a sign-on; the device keeps its other settings.
    void setRate(const Rate &rate);

private:
    kdhost::DeviceInfo device_;
    std::optional<double> rate_;
    bool signedOnNow_ = false;
    bool verbose_ = false;
};

}  // namespace kdusb

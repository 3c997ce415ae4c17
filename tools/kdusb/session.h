// Finding, opening and signing on to one device of the family, through the
// library's exported interface; closing it again at the end.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kdusb {

struct FamilyDevice {
    uint16_t number;  // bcdDevice
    uint8_t bus;
    uint8_t address;
};

// The devices of the family on the bus, in bus order. Throws Failure when
// libusb cannot be initialised.
std::vector<FamilyDevice> listFamilyDevices();

struct ConnectOptions {
    std::optional<uint16_t> number;  // default: the first device of the family
    double rate = 1000.0;            // sign-on rate, Hz
    bool verbose = false;            // the library's diagnostics
};

class Session {
public:
    // Opens the device and signs on at the rate; throws Failure.
    explicit Session(const ConnectOptions &options);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    uint16_t number() const { return number_; }
    double rate() const { return rate_; }  // the achievable rate signed on at
    bool verbose() const { return verbose_; }
    // The library's debug flag for the next call (some entry points clear it).
    unsigned char debug() const;

private:
    uint16_t number_ = 0;
    double rate_ = 0;
    bool verbose_ = false;
};

// The achievable rate of a request (no device needed). Throws Failure for a
// request outside the device's range.
double achievableRate(double requested);

}  // namespace kdusb

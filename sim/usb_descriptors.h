// SPDX-License-Identifier: MIT
// Standard USB descriptors of a simulated device: what sysfs shows and what
// control transfers on endpoint 0 return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kdsim {

struct UsbIdentity {
    uint16_t vendor = 0;
    uint16_t product = 0;
    uint16_t release = 0;  // bcdDevice
    std::string manufacturer, productName, serial;
};

class UsbDescriptors {
public:
    explicit UsbDescriptors(UsbIdentity id);

    const UsbIdentity &identity() const { return id_; }
    const std::vector<uint8_t> &device() const { return device_; }
    const std::vector<uint8_t> &configuration() const { return config_; }
    std::vector<uint8_t> sysfsBlob() const;  // device + configuration, as sysfs `descriptors`
    // GET_DESCRIPTOR on endpoint 0; nullopt means the request stalls.
    std::optional<std::vector<uint8_t>> get(uint8_t type, uint8_t index) const;

private:
    UsbIdentity id_;
    std::vector<uint8_t> device_, config_;
};

}  // namespace kdsim

// SPDX-License-Identifier: MIT
// The simulated USB bus: family devices (and devices of other vendors) that
// the real libusb-1.0 drives through umockdev. The process must run with
// LD_PRELOAD=libumockdev-preload.so.0; create the Bus before any other
// thread and before libusb_init.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device_model.h"

namespace kdsim {

inline constexpr uint16_t kFamilyVendorId = KD_DEVICE_VENDOR_ID_VALUE;
inline constexpr uint16_t kFamilyProductId = 0x0002;
inline constexpr uint16_t kForeignVendorId = 0x1209;
inline constexpr uint16_t kForeignProductId = 0x0001;
inline constexpr uint8_t kEndpointOut = 0x02;
inline constexpr uint8_t kEndpointIn = 0x81;

class Bus {
public:
    // Devices in bus order: libusb_get_device_list lists them in this order.
    explicit Bus(std::vector<DeviceSpec> devices = {DeviceSpec{}}, double clockScale = 1.0);
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    std::size_t size() const;
    DeviceModel &device(std::size_t index);  // index in bus order, foreign devices included
    // "remove" uevent, then the device goes; pending URBs complete with -ENODEV
    // and later submits fail with ENODEV.
    void unplug(std::size_t index);
    bool plugged(std::size_t index) const;
    std::string devnode(std::size_t index) const;  // e.g. /dev/bus/usb/001/002
    double seconds() const;                        // since the bus was created

    // True when this process runs under libumockdev-preload (required).
    static bool preloadActive();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kdsim

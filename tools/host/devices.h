// SPDX-License-Identifier: MIT
// Finding and opening a device of the family: by number, by BUS:ADDRESS or by
// serial number string, through the library's extensions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <KD_USB2.h>

namespace kdhost {

struct DeviceInfo {
    uint16_t number = 0;  // bcdDevice, also the firmware release
    uint8_t bus = 0;
    uint8_t address = 0;
    std::string portPath;  // "1-2.3"; empty if unknown
    std::string serial;    // empty if none or unreadable
    std::string product;
};

// Which device: the first of the family, a number, a place on the bus or a serial.
struct DeviceChoice {
    enum class Kind { first, number, place, serial } kind = Kind::first;
    uint16_t number = 0;
    uint8_t bus = 0, address = 0;
    std::string serial;
};

// "N" (0 to 65535), "BUS:ADDRESS" (1 to 255 each) or "serial=TEXT"; throws
// Failure (its text for a usage error) on anything else.
DeviceChoice parseDeviceChoice(const std::string &text);
std::string describe(const DeviceChoice &choice);  // "device number 2", "the device at 1:3", ...

// The family's devices on the bus, in bus order. Throws Failure when libusb fails.
std::vector<DeviceInfo> listDevices();

// The device the choice names, from `devices`; nullopt when none is.
std::optional<DeviceInfo> find(const std::vector<DeviceInfo> &devices, const DeviceChoice &choice);

// Opens the chosen device into hDevice_global (no sign-on) and returns what
// it is. Throws Failure saying why not: none on the bus (naming those that
// are), or libusb's reason (with the udev hint for an access refusal).
DeviceInfo openDevice(const DeviceChoice &choice, unsigned char debug);

// Opens the chosen device on a handle of its own (KD_DeviceOpen; no sign-on),
// for a program that drives several; throws as openDevice does.
struct OpenedHandle {
    KD_Device *handle = nullptr;
    DeviceInfo device;
};
OpenedHandle openDeviceHandle(const DeviceChoice &choice, unsigned char debug);

// Whether another program (or this one) holds the device, found without
// disturbing the holder.
struct Holder {
    bool known = false;  // false: the device is gone, or libusb failed
    bool inUse = false;
    long pid = 0;  // 0: not found (another user's process)
    std::string program;
};
Holder holderOf(const DeviceInfo &device);

// "1.02": bcdDevice as the firmware release.
std::string firmwareText(uint16_t bcdDevice);

}  // namespace kdhost

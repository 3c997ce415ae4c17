// SPDX-License-Identifier: MIT
#include "devices.h"

#include <KD_USB2.h>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "failure.h"

namespace kdhost {

namespace {

// Accepts only plain decimal digits: std::from_chars skips no spaces and takes neither a sign nor
// a 0x prefix for an unsigned type. Requiring `end` to reach the end of the text refuses trailing
// characters, so "12x" fails although 12 was read. *value may already be overwritten when the
// result is false, as with 300 against a max of 255, so callers use it only after true.
bool parseUnsigned(std::string_view text, unsigned long max, unsigned long *value)
{
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return !text.empty() && ec == std::errc{} && end == text.data() + text.size() && *value <= max;
}

std::string vendorText()
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(DEVICE_VENDOR_ID));
    return text;
}

// Joins the devices for the "not on the bus" message, for example "2 at 1:5, 7 at 1:6 serial AB".
// The separator depends on `text` being empty, so it goes before each entry but the first.
std::string onTheBus(const std::vector<DeviceInfo> &devices)
{
    std::string text;
    for (const DeviceInfo &d : devices) {
        char one[96];
        std::snprintf(one, sizeof one, "%s%u at %u:%u%s%s", text.empty() ? "" : ", ", d.number, d.bus, d.address,
                      d.serial.empty() ? "" : " serial ", d.serial.c_str());
        text += one;
    }
    return text;
}

}  // namespace

// The serial= form is tested first, so a serial that holds a colon or only digits is not taken for
// a place or a number: "serial=1:3" gives the serial "1:3", while "1:3" gives bus 1, address 3.
DeviceChoice parseDeviceChoice(const std::string &text)
{
    DeviceChoice c;
    unsigned long a = 0, b = 0;
    if (text.starts_with("serial=")) {
        c.kind = DeviceChoice::Kind::serial;
        c.serial = text.substr(7);
        if (c.serial.empty()) throw UsageError("--device serial= needs the serial number string");
        return c;
    }
    // Splits at the first colon. A second one stays in the address part and fails to parse, so
    // "1:2:3" is refused, as is an empty half such as "1:".
    if (const std::size_t colon = text.find(':'); colon != std::string::npos) {
        if (!parseUnsigned(std::string_view(text).substr(0, colon), 255, &a) ||
            !parseUnsigned(std::string_view(text).substr(colon + 1), 255, &b) || a == 0 || b == 0)
            throw UsageError("--device '" + text + "': BUS:ADDRESS takes two numbers from 1 to 255");
        c.kind = DeviceChoice::Kind::place;
        c.bus = static_cast<uint8_t>(a);
        c.address = static_cast<uint8_t>(b);
        return c;
    }
    if (!parseUnsigned(text, 0xFFFF, &a))
        throw UsageError("--device '" + text + "' is not a device number (0 to 65535), BUS:ADDRESS or serial=TEXT");
    // The 0xFFFF limit above makes the narrowing to 16 bits lossless.
    c.kind = DeviceChoice::Kind::number;
    c.number = static_cast<uint16_t>(a);
    return c;
}

std::string describe(const DeviceChoice &c)
{
    switch (c.kind) {
    case DeviceChoice::Kind::first: return "a device of the family";
    case DeviceChoice::Kind::number: return "device number " + std::to_string(c.number);
    case DeviceChoice::Kind::place: return "the device at " + std::to_string(c.bus) + ":" + std::to_string(c.address);
    case DeviceChoice::Kind::serial: return "the device with serial " + c.serial;
    }
    return {};
}

// Each hex digit of a BCD value is a decimal digit, so printing in hex gives the release: 0x0102
// becomes "1.02" and 0x1234 becomes "12.34".
std::string firmwareText(uint16_t bcd)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x.%02x", bcd >> 8, bcd & 0xFF);
    return text;
}

std::vector<DeviceInfo> listDevices()
{
    // The count may grow between the two calls (a device plugged in): ask again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int32_t count = KD_ListDevices(nullptr, 0);
        if (count < 0) throw Failure("cannot list the USB devices: " + usbStatusText(iRetCode));
        // One entry more than counted, so one device plugged in between the calls still fits and
        // the array is not empty when the count is 0. With a count of 2 there is room for 3; a
        // second call that reports 4 starts another attempt.
        std::vector<KD_DeviceInfo> raw(static_cast<std::size_t>(count) + 1);
        const int32_t again = KD_ListDevices(raw.data(), static_cast<int32_t>(raw.size()));
        if (again < 0) throw Failure("cannot list the USB devices: " + usbStatusText(iRetCode));
        if (again > static_cast<int32_t>(raw.size())) continue;
        std::vector<DeviceInfo> out;
        for (int32_t i = 0; i < again; ++i) {
            const KD_DeviceInfo &r = raw[static_cast<std::size_t>(i)];
            out.push_back({r.usNumber, r.bBus, r.bAddress, r.szPortPath, r.szSerial, r.szProduct});
        }
        return out;
    }
    throw Failure("cannot list the USB devices: the bus kept changing");
}

// The first match in list order wins. Several devices can share a number, since it is also their
// firmware release, so a caller that must tell them apart needs the place or the serial.
std::optional<DeviceInfo> find(const std::vector<DeviceInfo> &devices, const DeviceChoice &c)
{
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const DeviceInfo &d) {
        switch (c.kind) {
        case DeviceChoice::Kind::first: return true;
        case DeviceChoice::Kind::number: return d.number == c.number;
        case DeviceChoice::Kind::place: return d.bus == c.bus && d.address == c.address;
        case DeviceChoice::Kind::serial: return d.serial == c.serial;
        }
        return false;
    });
    if (it == devices.end()) return std::nullopt;
    return *it;
}

namespace {

// The device the choice names, on the bus now; throws Failure when there is none.
DeviceInfo chosenDevice(const DeviceChoice &choice)
{
    // An empty bus gets its own message, so the list of devices in the later one has at least one
    // entry.
    const std::vector<DeviceInfo> devices = listDevices();
    if (devices.empty()) throw Failure("no device of the family (vendor id " + vendorText() + ") is on the USB bus");
    const std::optional<DeviceInfo> target = find(devices, choice);
    if (!target)
        throw Failure(describe(choice) + " is not on the bus (devices of the family: " + onTheBus(devices) + ")");
    return *target;
}

// Why `target` did not open: the library's line `why` and libusb's `status`.
[[noreturn]] void refuseOpen(const DeviceInfo &target, const std::string &why, int32_t status)
{
    // Busy is tested first because it has an exception type of its own; without a line from the
    // library it falls through to the composed message. The prefix test after it includes the
    // space behind the number, so a line about device 12 does not pass for one about device 1.
    if (status == LIBUSB_ERROR_BUSY && !why.empty()) throw DeviceBusy(why);
    // The library's sentences about the device as a whole stand alone
    // ("device 1 keeps streaming and ignores the end-scan command; ...").
    if (why.rfind("device " + std::to_string(target.number) + " ", 0) == 0) throw Failure(why);
    char where[64];
    std::snprintf(where, sizeof where, "cannot open device %u (bus %03u, address %03u): ", target.number, target.bus,
                  target.address);
    std::string line = where + usbStatusText(status);
    if (status == LIBUSB_ERROR_ACCESS)
        line += "; install the udev rules or join the plugdev group (README, \"Using a real device\")";
    throw Failure(line);
}

}  // namespace

// The device is opened by the bus and address just listed, not by its number, so the one opened is
// the one `find` picked even when numbers repeat. The reason for a failure comes from the global
// iRetCode.
DeviceInfo openDevice(const DeviceChoice &choice, unsigned char debug)
{
    const DeviceInfo target = chosenDevice(choice);
    if (!KD_OpenDevice(0, target.bus, target.address, debug)) refuseOpen(target, KD_OpenFailure(), iRetCode);
    return target;
}

// The caller owns the returned handle: OpenedHandle has no destructor that closes it. The status
// comes back through a local variable here, not through iRetCode.
OpenedHandle openDeviceHandle(const DeviceChoice &choice, unsigned char debug)
{
    const DeviceInfo target = chosenDevice(choice);
    int32_t status = 0;
    KD_Device *handle = KD_DeviceOpen(0, target.bus, target.address, nullptr, debug, &status);
    if (!handle) refuseOpen(target, KD_OpenFailure(), status);
    return {handle, target};
}

Holder holderOf(const DeviceInfo &device)
{
    Holder h;
    int32_t pid = 0;
    char program[32];
    const int32_t used = KD_DeviceHolder(device.bus, device.address, &pid, program, sizeof program);
    // A negative result leaves `known` and `inUse` both false, so callers must check `known`
    // before they read `inUse` as "free".
    if (used < 0) return h;
    h.known = true;
    h.inUse = used == 1;
    h.pid = pid;
    h.program = program;
    return h;
}

}  // namespace kdhost

// SPDX-License-Identifier: MIT
#include "usb_descriptors.h"

#include <linux/usb/ch9.h>

namespace kdsim {

namespace {

constexpr uint8_t lo(uint16_t v)
{
    return static_cast<uint8_t>(v);
}
constexpr uint8_t hi(uint16_t v)
{
    return static_cast<uint8_t>(v >> 8);
}

std::vector<uint8_t> stringDescriptor(const std::string &s)
{
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * s.size()), USB_DT_STRING};
    for (char c : s) {  // ASCII only, as UTF-16LE
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(0);
    }
    return d;
}

}  // namespace

UsbDescriptors::UsbDescriptors(UsbIdentity id) : id_(std::move(id))
{
    device_ = {USB_DT_DEVICE_SIZE,
               USB_DT_DEVICE,
               0x00,
               0x02,  // USB 2.00
               0x00,
               0x00,
               0x00,
               64,  // class per interface, EP0 64 bytes
               lo(id_.vendor),
               hi(id_.vendor),
               lo(id_.product),
               hi(id_.product),
               lo(id_.release),
               hi(id_.release),
               1,
               2,
               3,  // manufacturer, product, serial strings
               1};
    config_ = {USB_DT_CONFIG_SIZE,
               USB_DT_CONFIG,
               32,
               0,
               1,
               1,
               0,
               0x80,
               50,  // bus powered, 100 mA
               USB_DT_INTERFACE_SIZE,
               USB_DT_INTERFACE,
               0,
               0,
               2,
               USB_CLASS_VENDOR_SPEC,
               0,
               0,
               0,
               USB_DT_ENDPOINT_SIZE,
               USB_DT_ENDPOINT,
               0x02,
               USB_ENDPOINT_XFER_BULK,
               0x00,
               0x02,
               0,
               USB_DT_ENDPOINT_SIZE,
               USB_DT_ENDPOINT,
               0x81,
               USB_ENDPOINT_XFER_INT,
               0x00,
               0x02,
               1};
}

std::vector<uint8_t> UsbDescriptors::sysfsBlob() const
{
    std::vector<uint8_t> blob = device_;
    blob.insert(blob.end(), config_.begin(), config_.end());
    return blob;
}

std::optional<std::vector<uint8_t>> UsbDescriptors::get(uint8_t type, uint8_t index) const
{
    switch (type) {
    case USB_DT_DEVICE: return device_;
    case USB_DT_CONFIG:
        if (index == 0) return config_;
        return std::nullopt;
    case USB_DT_DEVICE_QUALIFIER:  // same device at the other speed
        return std::vector<uint8_t>{10, USB_DT_DEVICE_QUALIFIER, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
    case USB_DT_STRING:
        switch (index) {
        case 0: return std::vector<uint8_t>{4, USB_DT_STRING, 0x09, 0x04};  // en-US
        case 1: return stringDescriptor(id_.manufacturer);
        case 2: return stringDescriptor(id_.productName);
        case 3: return stringDescriptor(id_.serial);
        default: return std::nullopt;
        }
    default: return std::nullopt;
    }
}

}  // namespace kdsim

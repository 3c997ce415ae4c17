// SPDX-License-Identifier: MIT
// One simulated device node: answers the usbfs ioctls that libusb issues
// (umockdev forwards them from the client process) and moves bytes between
// URBs and the device model.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <umockdev.h>

#include "device_model.h"
#include "usb_descriptors.h"

namespace kdsim {

class UsbfsDevice {
public:
    // Creates the device node at `nodePath` as a FIFO (see setReadyLocked()).
    UsbfsDevice(DeviceModel &model, UsbDescriptors descriptors, uint8_t devnum, std::string nodePath);
    ~UsbfsDevice();
    UsbfsDevice(const UsbfsDevice &) = delete;
    UsbfsDevice &operator=(const UsbfsDevice &) = delete;

    UMockdevIoctlBase *handler() const { return handler_; }
    void deliver();  // the model queued records: fill pending reads
    void unplug();   // pending URBs complete with -ENODEV, everything later fails

    bool handleIoctl(UMockdevIoctlClient *client);  // on umockdev's worker thread

private:
    struct Urb;
    using UrbPtr = std::unique_ptr<Urb>;

    void submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    int controlLocked(Urb &u);
    void deliverLocked();
    void completeLocked(UrbPtr u, int status);
    void dropClosedClientsLocked();
    void setReadyLocked(bool ready);

    DeviceModel &model_;
    const UsbDescriptors descriptors_;
    const uint8_t devnum_;
    UMockdevIoctlBase *handler_ = nullptr;
    int fifoFd_ = -1;

    std::mutex mu_;  // taken before the model's lock, never after it
    bool unplugged_ = false;
    bool ready_ = true;
    std::deque<UrbPtr> pendingIn_;
    std::vector<UrbPtr> pendingOut_;  // writes that never complete (time-out fault)
    std::deque<UrbPtr> completed_;
};

}  // namespace kdsim

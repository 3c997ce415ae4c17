// SPDX-License-Identifier: MIT
// One simulated device node: answers the usbfs ioctls that libusb issues
// (umockdev forwards them from the client process) and moves bytes between
// URBs and the device model.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <umockdev.h>

#include "device_model.h"
#include "usb_descriptors.h"

namespace kdsim {

// A GObject reference that lets go of it when it goes.
template <typename T>
struct GRef {
    T *p = nullptr;
    GRef() = default;
    explicit GRef(T *adopt) : p(adopt) {}
    GRef(GRef &&o) noexcept : p(std::exchange(o.p, nullptr)) {}
    GRef &operator=(GRef &&o) noexcept
    {
        std::swap(p, o.p);
        return *this;
    }
    ~GRef()
    {
        if (p) g_object_unref(p);
    }
    T *operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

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
    // usbfs's claim of interface 0, per open file (one umockdev client each).
    bool heldByOtherLocked(UMockdevIoctlClient *client);
    int openFilesOfNode() const;
    void forgetAllButLocked(UMockdevIoctlClient *keep);
    int claimLocked(UMockdevIoctlClient *client);
    bool askAgainLocked(UMockdevIoctlClient *client);
    bool lastAskLocked(UMockdevIoctlClient *client) const;
    static gboolean askAgain(gpointer pending);
    void releaseLocked();
    int disconnectClaimLocked(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void killUrbsOfLocked(UMockdevIoctlClient *client);
    void deliverLocked();
    void completeLocked(UrbPtr u, int status);
    void dropClosedClientsLocked();
    void setReadyLocked(bool ready);

    DeviceModel &model_;
    const UsbDescriptors descriptors_;
    const uint8_t devnum_;
    UMockdevIoctlBase *handler_ = nullptr;
    // The node's FIFO, read and written through two descriptors of one
    // direction each: neither is a usbfs user's (libusb opens read-write), so
    // a search of the open files for the program holding the device skips them.
    int fifoRead_ = -1;
    int fifoWrite_ = -1;

    std::mutex mu_;  // taken before the model's lock, never after it
    bool unplugged_ = false;
    bool ready_ = true;
    std::deque<UrbPtr> pendingIn_;
    std::vector<UrbPtr> pendingOut_;  // writes that never complete (time-out fault)
    std::deque<UrbPtr> completed_;
    // The open file that holds interface 0, as the kernel keeps it: claimed
    // explicitly or by its first transfer, released by it, on close, on its
    // process's death, or taken away by a port reset.
    GRef<UMockdevIoctlClient> claimHolder_;
    // Calls refused for the claim, held back for a moment: a holder that closed
    // its file or died is released at once by the kernel, but umockdev hears
    // of it only when its worker reads the end of that client's socket.
    struct AskAgain {
        UsbfsDevice *device;
        GRef<UMockdevIoctlClient> client;
        int times = 0;
        GSource *source = nullptr;
    };
    std::vector<std::unique_ptr<AskAgain>> askingAgain_;
};

}  // namespace kdsim

// SPDX-License-Identifier: MIT
#include "usbfs_device.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "kdsim.h"

// The GObject that umockdev calls; it forwards every ioctl to its UsbfsDevice.
extern "C" {
struct KdsimUsbfsHandler {
    UMockdevIoctlBase parent_instance;
    kdsim::UsbfsDevice *device;
};
struct KdsimUsbfsHandlerClass {
    UMockdevIoctlBaseClass parent_class;
};
}

G_DEFINE_TYPE(KdsimUsbfsHandler, kdsim_usbfs_handler, UMOCKDEV_TYPE_IOCTL_BASE)

// umockdev's worker thread calls this; the device is detached and cleared
// from the main thread, with no ordering that TSan can see through GLib.
static kdsim::UsbfsDevice *deviceOf(KdsimUsbfsHandler *self)
{
    return std::atomic_ref<kdsim::UsbfsDevice *>(self->device).load(std::memory_order_acquire);
}

static gboolean kdsim_usbfs_handler_ioctl(UMockdevIoctlBase *base, UMockdevIoctlClient *client)
{
    kdsim::UsbfsDevice *device = deviceOf(reinterpret_cast<KdsimUsbfsHandler *>(base));
    return device && device->handleIoctl(client);
}

static void kdsim_usbfs_handler_class_init(KdsimUsbfsHandlerClass *klass)
{
    klass->parent_class.handle_ioctl = kdsim_usbfs_handler_ioctl;
}

static void kdsim_usbfs_handler_init(KdsimUsbfsHandler *self)
{
    self->device = nullptr;
}

namespace kdsim {

namespace {

constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;  // 0x17
constexpr int kUsbSpeedHigh = 3;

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

GRef<UMockdevIoctlData> resolve(UMockdevIoctlData *d, std::size_t offset, std::size_t len)
{
    GError *err = nullptr;
    UMockdevIoctlData *r = umockdev_ioctl_data_resolve(d, offset, len, &err);
    if (err) {
        g_warning("kdsim: cannot read client memory: %s", err->message);
        g_error_free(err);
    }
    return GRef<UMockdevIoctlData>(r);
}

bool answer(UMockdevIoctlClient *client, int error = 0, long result = 0)
{
    umockdev_ioctl_client_complete(client, error ? -1 : result, error);
    return true;
}

}  // namespace

struct UsbfsDevice::Urb {
    GRef<UMockdevIoctlClient> client;
    GRef<UMockdevIoctlData> urb;     // our copy of struct usbdevfs_urb
    GRef<UMockdevIoctlData> buffer;  // our copy of the transfer buffer
    unsigned long clientAddr = 0;
    uint8_t endpoint = 0, type = 0;
    std::size_t length = 0;
    std::vector<uint8_t> staging;  // IN data, copied into `buffer` at reap
    std::size_t actual = 0;
    int status = 0;
};

UsbfsDevice::UsbfsDevice(DeviceModel &model, UsbDescriptors descriptors, uint8_t devnum, std::string nodePath)
    : model_(model), descriptors_(std::move(descriptors)), devnum_(devnum)
{
    // libusb polls the node for POLLOUT. A FIFO of one page holding one byte
    // reports none; draining it says "a URB can be reaped". A regular file
    // would always be ready and libusb would spin.
    ::unlink(nodePath.c_str());
    if (::mkfifo(nodePath.c_str(), 0666) != 0)
        throw std::system_error(errno, std::generic_category(), "mkfifo " + nodePath);
    fifoFd_ = ::open(nodePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifoFd_ < 0) throw std::system_error(errno, std::generic_category(), "open " + nodePath);
    if (::fcntl(fifoFd_, F_SETPIPE_SZ, 4096) < 0)
        throw std::system_error(errno, std::generic_category(), "F_SETPIPE_SZ");
    {
        std::lock_guard lk(mu_);
        setReadyLocked(false);
    }
    auto *h = static_cast<KdsimUsbfsHandler *>(g_object_new(kdsim_usbfs_handler_get_type(), nullptr));
    std::atomic_ref<UsbfsDevice *>(h->device).store(this, std::memory_order_release);
    handler_ = &h->parent_instance;
}

UsbfsDevice::~UsbfsDevice()
{
    // Orders this teardown after the worker thread's last ioctl, for TSan too
    // (the real ordering runs through umockdev's socket, which it cannot see).
    {
        std::lock_guard lk(mu_);
    }
    std::atomic_ref<UsbfsDevice *>(reinterpret_cast<KdsimUsbfsHandler *>(handler_)->device)
        .store(nullptr, std::memory_order_release);
    g_object_unref(handler_);
    if (fifoFd_ >= 0) ::close(fifoFd_);
}

void UsbfsDevice::setReadyLocked(bool ready)
{
    if (ready == ready_) return;
    if (ready) {
        char buf[64];
        while (::read(fifoFd_, buf, sizeof buf) > 0) {
        }
    } else {
        const char byte = 0;
        if (::write(fifoFd_, &byte, 1) < 0 && errno != EAGAIN) g_warning("kdsim: FIFO write failed");
    }
    ready_ = ready;
}

void UsbfsDevice::completeLocked(UrbPtr u, int status)
{
    u->status = status;
    completed_.push_back(std::move(u));
    setReadyLocked(true);
}

void UsbfsDevice::deliver()
{
    std::lock_guard lk(mu_);
    deliverLocked();
}

void UsbfsDevice::deliverLocked()
{
    while (!pendingIn_.empty()) {
        Urb &u = *pendingIn_.front();
        const InFill f = model_.fill(u.staging, u.actual);
        u.actual += f.bytes;
        if (!f.complete) break;
        UrbPtr done = std::move(pendingIn_.front());
        pendingIn_.pop_front();
        completeLocked(std::move(done), f.babble ? -EOVERFLOW : 0);
    }
}

void UsbfsDevice::unplug()
{
    std::lock_guard lk(mu_);
    unplugged_ = true;
    for (auto &u : pendingIn_) completeLocked(std::move(u), -ENODEV);
    for (auto &u : pendingOut_) completeLocked(std::move(u), -ENODEV);
    pendingIn_.clear();
    pendingOut_.clear();
}

// A client that closed its descriptor leaves its URBs behind (umockdev does
// not tell us); the kernel would kill them, so drop them before they steal data.
void UsbfsDevice::dropClosedClientsLocked()
{
    auto closed = [](const UrbPtr &u) { return !umockdev_ioctl_client_get_connected(u->client.p); };
    std::erase_if(pendingIn_, closed);
    std::erase_if(pendingOut_, closed);
    std::erase_if(completed_, closed);
    if (completed_.empty()) setReadyLocked(false);
}

bool UsbfsDevice::handleIoctl(UMockdevIoctlClient *client)
{
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    switch (request) {
    case USBDEVFS_SUBMITURB: submit(client, arg); return true;
    case USBDEVFS_REAPURB:  // libusb only uses the non-blocking form
    case USBDEVFS_REAPURBNDELAY: reap(client, arg); return true;
    case USBDEVFS_DISCARDURB: discard(client, arg); return true;
    default: break;
    }
    {
        std::lock_guard lk(mu_);
        if (unplugged_) return answer(client, ENODEV);
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        auto d = resolve(arg, 0, sizeof(uint32_t));
        if (!d) return answer(client, EFAULT);
        const uint32_t caps = kCapabilities;
        std::memcpy(d->data, &caps, sizeof caps);
        return answer(client);
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        auto d = resolve(arg, 0, sizeof(unsigned int));
        if (!d) return answer(client, EFAULT);
        unsigned int iface = 0;
        std::memcpy(&iface, d->data, sizeof iface);
        return answer(client, iface == 0 ? 0 : ENOENT);
    }
    case USBDEVFS_DISCONNECT_CLAIM: return answer(client);
    case USBDEVFS_GETDRIVER:  // no kernel driver is bound
    case USBDEVFS_IOCTL: return answer(client, ENODATA);
    case USBDEVFS_RESET: {
        std::lock_guard lk(mu_);
        model_.portReset();
        return answer(client);
    }
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION: return answer(client);
    case USBDEVFS_CONNECTINFO: {
        auto d = resolve(arg, 0, sizeof(usbdevfs_connectinfo));
        if (!d) return answer(client, EFAULT);
        usbdevfs_connectinfo info{devnum_, 0};
        std::memcpy(d->data, &info, sizeof info);
        return answer(client);
    }
    case USBDEVFS_GET_SPEED: return answer(client, 0, kUsbSpeedHigh);
    default: return answer(client, ENOTTY);
    }
}

void UsbfsDevice::submit(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    auto urbData = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urbData) {
        answer(client, EFAULT);
        return;
    }
    usbdevfs_urb urb;
    std::memcpy(&urb, urbData->data, sizeof urb);
    const bool bulk = urb.type == USBDEVFS_URB_TYPE_BULK || urb.type == USBDEVFS_URB_TYPE_INTERRUPT;
    const bool control = urb.type == USBDEVFS_URB_TYPE_CONTROL && (urb.endpoint & 0x7F) == 0;
    const bool dataEp = urb.endpoint == kEndpointOut || urb.endpoint == kEndpointIn;
    if (urb.buffer_length < 0 || !(control || (bulk && dataEp))) {
        answer(client, urb.type == USBDEVFS_URB_TYPE_ISO ? EINVAL : ENOENT);
        return;
    }
    auto u = std::make_unique<Urb>();
    u->client = GRef<UMockdevIoctlClient>(static_cast<UMockdevIoctlClient *>(g_object_ref(client)));
    u->clientAddr = urbData->client_addr;
    u->endpoint = urb.endpoint;
    u->type = urb.type;
    u->length = static_cast<std::size_t>(urb.buffer_length);
    if (u->length > 0) {
        u->buffer = resolve(urbData.p, offsetof(usbdevfs_urb, buffer), u->length);
        if (!u->buffer) {
            answer(client, EFAULT);
            return;
        }
    }
    u->urb = std::move(urbData);
    u->staging.resize(u->length);

    std::lock_guard lk(mu_);
    if (unplugged_) {
        answer(client, ENODEV);
        return;
    }
    dropClosedClientsLocked();
    if (control) {
        const int status = controlLocked(*u);
        completeLocked(std::move(u), status);
    } else if (u->endpoint == kEndpointOut) {
        switch (model_.receive({u->buffer ? u->buffer->data : nullptr, u->length})) {
        case WriteOutcome::accepted:
            u->actual = u->length;
            completeLocked(std::move(u), 0);
            break;
        case WriteOutcome::stall: completeLocked(std::move(u), -EPIPE); break;
        case WriteOutcome::io: completeLocked(std::move(u), -EIO); break;
        case WriteOutcome::neverCompletes: pendingOut_.push_back(std::move(u)); break;
        }
    } else {
        model_.inTransferSubmitted();
        pendingIn_.push_back(std::move(u));
    }
    deliverLocked();
    answer(client);
}

int UsbfsDevice::controlLocked(Urb &u)
{
    if (!u.buffer || u.length < sizeof(usb_ctrlrequest)) return -EINVAL;
    usb_ctrlrequest setup;
    std::memcpy(&setup, u.buffer->data, sizeof setup);
    const uint16_t value = le16toh(setup.wValue);
    const std::size_t wanted = le16toh(setup.wLength);
    std::optional<std::vector<uint8_t>> reply;
    if (setup.bRequestType == USB_DIR_IN) {
        switch (setup.bRequest) {
        case USB_REQ_GET_DESCRIPTOR: reply = descriptors_.get(value >> 8, value & 0xFF); break;
        case USB_REQ_GET_STATUS: reply = std::vector<uint8_t>{0, 0}; break;  // bus powered
        case USB_REQ_GET_CONFIGURATION: reply = std::vector<uint8_t>{1}; break;
        default: break;
        }
    } else if (setup.bRequestType == USB_DIR_OUT && setup.bRequest == USB_REQ_SET_CONFIGURATION) {
        return 0;
    }
    if (!reply) return -EPIPE;  // stall, as a device does for what it does not know
    const std::size_t n = std::min({reply->size(), wanted, u.length - sizeof setup});
    std::copy_n(reply->begin(), n, u.staging.begin() + sizeof setup);
    u.actual = n;
    return 0;
}

void UsbfsDevice::reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    UrbPtr u;
    bool gone = false;
    {
        std::lock_guard lk(mu_);
        const auto it =
            std::find_if(completed_.begin(), completed_.end(), [&](const UrbPtr &c) { return c->client.p == client; });
        if (it != completed_.end()) {
            u = std::move(*it);
            completed_.erase(it);
        }
        if (completed_.empty()) setReadyLocked(false);
        gone = unplugged_;
    }
    if (!u) {
        answer(client, gone ? ENODEV : EAGAIN);
        return;
    }
    // Results go into our copies; umockdev writes them back when this ioctl completes.
    auto *urb = reinterpret_cast<usbdevfs_urb *>(u->urb->data);
    urb->status = u->status;
    urb->actual_length = static_cast<int>(u->actual);
    if (u->buffer && u->actual > 0) {
        if (u->type == USBDEVFS_URB_TYPE_CONTROL)
            std::memcpy(u->buffer->data + sizeof(usb_ctrlrequest), u->staging.data() + sizeof(usb_ctrlrequest),
                        u->actual);
        else if (u->endpoint & USB_DIR_IN)
            std::memcpy(u->buffer->data, u->staging.data(), u->actual);
    }
    auto out = resolve(arg, 0, sizeof(void *));
    if (!out) {
        answer(client, EFAULT);
        return;
    }
    umockdev_ioctl_data_set_ptr(out.p, 0, u->urb.p);
    answer(client);
}

void UsbfsDevice::discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    unsigned long addr = 0;
    std::memcpy(&addr, arg->data, sizeof addr);
    bool found = false;
    {
        std::lock_guard lk(mu_);
        auto take = [&](auto &queue) {
            const auto it = std::find_if(queue.begin(), queue.end(), [&](const UrbPtr &u) {
                return u->client.p == client && u->clientAddr == addr;
            });
            if (it == queue.end()) return false;
            UrbPtr u = std::move(*it);
            queue.erase(it);
            completeLocked(std::move(u), -ENOENT);  // cancelled; libusb also uses this for time-outs
            return true;
        };
        found = take(pendingIn_) || take(pendingOut_);
    }
    // EINVAL: already completed, libusb then waits for the reap.
    answer(client, found ? 0 : EINVAL);
}

}  // namespace kdsim

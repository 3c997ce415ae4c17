// SPDX-License-Identifier: MIT
#include "usbfs_device.h"

#include <endian.h>
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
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
    // The reading end first: a FIFO opened for writing alone, without a reader, fails.
    fifoRead_ = ::open(nodePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifoRead_ < 0) throw std::system_error(errno, std::generic_category(), "open " + nodePath);
    fifoWrite_ = ::open(nodePath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifoWrite_ < 0) throw std::system_error(errno, std::generic_category(), "open " + nodePath);
    if (::fcntl(fifoWrite_, F_SETPIPE_SZ, 4096) < 0)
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
    {
        std::lock_guard lk(mu_);
        for (auto &a : askingAgain_)
            if (a->source) {
                g_source_destroy(a->source);
                g_source_unref(a->source);
            }
        askingAgain_.clear();
    }
    g_object_unref(handler_);
    if (fifoRead_ >= 0) ::close(fifoRead_);
    if (fifoWrite_ >= 0) ::close(fifoWrite_);
}

void UsbfsDevice::setReadyLocked(bool ready)
{
    if (ready == ready_) return;
    if (ready) {
        char buf[64];
        while (::read(fifoRead_, buf, sizeof buf) > 0) {
        }
    } else {
        const char byte = 0;
        if (::write(fifoWrite_, &byte, 1) < 0 && errno != EAGAIN) g_warning("kdsim: FIFO write failed");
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
        if (iface != 0) return answer(client, request == USBDEVFS_CLAIMINTERFACE ? ENOENT : EINVAL);
        std::lock_guard lk(mu_);
        if (request == USBDEVFS_CLAIMINTERFACE) {
            const int error = claimLocked(client);
            if (error == EBUSY && askAgainLocked(client)) return true;
            return answer(client, error);
        }
        if (claimHolder_.p != client) return answer(client, EINVAL);  // not this file's claim
        releaseLocked();
        return answer(client);
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        std::lock_guard lk(mu_);
        const int error = disconnectClaimLocked(client, arg);
        if (error == EBUSY && askAgainLocked(client)) return true;
        return answer(client, error);
    }
    case USBDEVFS_GETDRIVER:  // no kernel driver is bound
    case USBDEVFS_IOCTL: return answer(client, ENODATA);
    case USBDEVFS_RESET: {
        // Not refused while another file holds the interface: the reset
        // unbinds usbfs from it, which takes the claim and ends its transfers.
        std::lock_guard lk(mu_);
        if (claimHolder_) releaseLocked();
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
    // A transfer to an endpoint of interface 0 claims it for this file, unless
    // another file holds it (endpoint 0 belongs to no interface).
    if (!control) {
        if (const int error = claimLocked(client)) {
            if (error != EBUSY || !askAgainLocked(client)) answer(client, error);
            return;
        }
    }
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

bool UsbfsDevice::heldByOtherLocked(UMockdevIoctlClient *client)
{
    if (!claimHolder_ || claimHolder_.p == client) return false;
    // Closing the file, or the death of its process, released it. The
    // processes' open files tell at once, as the kernel knows it (with the
    // asking file the only one left, every other client is gone); umockdev's
    // own word comes late, and never for a process killed in the middle of an
    // ioctl. The claim goes when both say so, or when the open files still
    // say so the last time a call is asked again.
    if (openFilesOfNode() > 1) return true;
    if (umockdev_ioctl_client_get_connected(claimHolder_.p) && !lastAskLocked(client)) return true;
    forgetAllButLocked(client);
    return false;
}

// Descriptors of the node open for reading and writing, in every process:
// the files that can hold a claim (the simulator's own ends of the FIFO are
// one-way, so they are not counted). Where a process's files cannot be
// listed (not because it is gone), it cannot tell, and answers as if held.
int UsbfsDevice::openFilesOfNode() const
{
    constexpr int kCannotTell = 2;
    struct stat node;
    if (::fstat(fifoRead_, &node) != 0) return kCannotTell;
    int found = 0;
    DIR *proc = ::opendir("/proc");
    if (!proc) return kCannotTell;
    bool blind = false;
    while (const dirent *p = ::readdir(proc)) {
        if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
        const std::string base = std::string("/proc/") + p->d_name;
        DIR *fds = ::opendir((base + "/fd").c_str());
        if (!fds) {
            blind = blind || errno != ENOENT;
            continue;
        }
        while (const dirent *f = ::readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            struct stat st;
            // A file it cannot stat (another namespace's) is not the node, which is ours.
            if (::stat((base + "/fd/" + f->d_name).c_str(), &st) != 0 || st.st_ino != node.st_ino ||
                st.st_dev != node.st_dev)
                continue;
            std::ifstream info(base + "/fdinfo/" + f->d_name);
            std::string key;
            unsigned long flags = 0;
            while (info >> key && key != "flags:") {
            }
            if (info >> std::oct >> flags && (flags & O_ACCMODE) == O_RDWR) ++found;
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return blind ? std::max(found, kCannotTell) : found;
}

// Every client but `keep` is gone: its claim and its URBs go with it (no one
// will reap them, and a read left pending would take the device's data).
void UsbfsDevice::forgetAllButLocked(UMockdevIoctlClient *keep)
{
    claimHolder_ = {};
    auto gone = [&](const UrbPtr &u) { return u->client.p != keep; };
    std::erase_if(pendingIn_, gone);
    std::erase_if(pendingOut_, gone);
    std::erase_if(completed_, gone);
    if (completed_.empty()) setReadyLocked(false);
}

int UsbfsDevice::claimLocked(UMockdevIoctlClient *client)
{
    if (heldByOtherLocked(client)) return EBUSY;
    if (!claimHolder_) claimHolder_ = GRef<UMockdevIoctlClient>(static_cast<UMockdevIoctlClient *>(g_object_ref(client)));
    return 0;
}

// A refused call is asked again a few times, a few milliseconds apart, on
// umockdev's worker (which meanwhile reads what the holder's socket says);
// then the refusal stands.
namespace {
constexpr int kAskAgainTimes = 3;
constexpr unsigned kAskAgainMs = 2;
}  // namespace

bool UsbfsDevice::lastAskLocked(UMockdevIoctlClient *client) const
{
    return std::any_of(askingAgain_.begin(), askingAgain_.end(),
                       [&](const auto &a) { return a->client.p == client && a->times == kAskAgainTimes; });
}

bool UsbfsDevice::askAgainLocked(UMockdevIoctlClient *client)
{
    auto it = std::find_if(askingAgain_.begin(), askingAgain_.end(),
                           [&](const auto &a) { return a->client.p == client && !a->source; });
    if (it == askingAgain_.end()) {
        auto a = std::make_unique<AskAgain>();
        a->device = this;
        a->client = GRef<UMockdevIoctlClient>(static_cast<UMockdevIoctlClient *>(g_object_ref(client)));
        askingAgain_.push_back(std::move(a));
        it = std::prev(askingAgain_.end());
    }
    AskAgain &a = **it;
    if (a.times == kAskAgainTimes) {
        askingAgain_.erase(it);
        return false;
    }
    ++a.times;
    a.source = g_timeout_source_new(kAskAgainMs);
    g_source_set_callback(a.source, &UsbfsDevice::askAgain, &a, nullptr);
    g_source_attach(a.source, g_main_context_get_thread_default());
    return true;
}

gboolean UsbfsDevice::askAgain(gpointer pending)
{
    auto *a = static_cast<AskAgain *>(pending);
    UsbfsDevice *self = a->device;
    const GRef<UMockdevIoctlClient> client(static_cast<UMockdevIoctlClient *>(g_object_ref(a->client.p)));
    {
        std::lock_guard lk(self->mu_);
        g_source_unref(std::exchange(a->source, nullptr));
        // Settled unless it is refused again (then askAgainLocked finds it).
        if (!self->heldByOtherLocked(client.p))
            std::erase_if(self->askingAgain_, [&](const auto &p) { return p.get() == a; });
    }
    self->handleIoctl(client.p);
    return G_SOURCE_REMOVE;
}

// The claim goes, and with it the holder's transfers on the interface's
// endpoints: the kernel kills them (-ENOENT) and they wait to be reaped.
void UsbfsDevice::releaseLocked()
{
    UMockdevIoctlClient *holder = claimHolder_.p;
    if (!holder) return;
    killUrbsOfLocked(holder);
    claimHolder_ = {};
}

void UsbfsDevice::killUrbsOfLocked(UMockdevIoctlClient *client)
{
    auto kill = [&](auto &queue) {
        for (auto it = queue.begin(); it != queue.end();) {
            if ((*it)->client.p != client) {
                ++it;
                continue;
            }
            UrbPtr u = std::move(*it);
            it = queue.erase(it);
            completeLocked(std::move(u), -ENOENT);
        }
    };
    kill(pendingIn_);
    kill(pendingOut_);
}

// As the kernel: a kernel driver would be unbound first; usbfs (another open
// file) is left alone when the caller excepts it (libusb does), else it is
// unbound and the interface claimed.
int UsbfsDevice::disconnectClaimLocked(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    auto d = resolve(arg, 0, sizeof(usbdevfs_disconnect_claim));
    if (!d) return EFAULT;
    usbdevfs_disconnect_claim dc;
    std::memcpy(&dc, d->data, sizeof dc);
    if (dc.interface != 0) return EINVAL;
    if (heldByOtherLocked(client)) {
        dc.driver[sizeof dc.driver - 1] = '\0';
        const bool usbfsNamed = std::strcmp(dc.driver, "usbfs") == 0;
        if ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !usbfsNamed) return 0;
        if ((dc.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && usbfsNamed) return 0;
        releaseLocked();
    }
    return claimLocked(client);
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
        // A read cancelled (libusb's time-out) takes first what the device has
        // sent by now, as the host controller would have put it in the buffer.
        deliverLocked();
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

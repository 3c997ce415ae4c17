// SPDX-License-Identifier: MIT
// One owner per device. The library claims interface 0 as soon as it opens a
// device, as usbfs would for the first program that transfers, so that no
// other program's transfers interleave with ours. A device that another
// program holds is not opened, and nothing at all is sent to it; the refusal
// names the holder where the open files of the processes show it.
#include "internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kd {

namespace {


thread_local char openFailure[256];

// The device node, as usbfs names it.
void nodePath(libusb_device *device, char (&out)[32])
{
    std::snprintf(out, sizeof out, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
                  libusb_get_device_address(device));
}

bool readSmallFile(const char *path, char *out, std::size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, out, size - 1);
    ::close(fd);
    if (n < 0) return false;
    out[n] = '\0';
    return true;
}

// Whether descriptor `fd` of `pid` is open for reading and writing: usbfs
// takes ioctls only from such a file (libusb opens it so), and anything else
// that has the node open (a monitor, a simulator's own pipe ends) holds nothing.
bool openReadWrite(long pid, long fd)
{
    char path[64], info[512];
    std::snprintf(path, sizeof path, "/proc/%ld/fdinfo/%ld", pid, fd);
    if (!readSmallFile(path, info, sizeof info)) return false;
    const char *flags = std::strstr(info, "flags:");
    if (!flags) return false;
    const unsigned long mode = std::strtoul(flags + 6, nullptr, 8);
    return (mode & O_ACCMODE) == O_RDWR;
}

// Descriptors of `pid` open read-write on the node (dev, ino).
int descriptorsOn(long pid, dev_t dev, ino_t ino)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
    DIR *dir = ::opendir(path);
    if (!dir) return 0;  // gone, or another user's
    int found = 0;
    while (const dirent *e = ::readdir(dir)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        const long fd = std::strtol(e->d_name, nullptr, 10);
        char link[96];
        std::snprintf(link, sizeof link, "/proc/%ld/fd/%ld", pid, fd);
        struct stat st;
        if (::stat(link, &st) != 0 || st.st_dev != dev || st.st_ino != ino) continue;
        if (openReadWrite(pid, fd)) ++found;
    }
    ::closedir(dir);
    return found;
}

void programName(long pid, char *out, std::size_t size)
{
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    if (!readSmallFile(path, out, size)) out[0] = '\0';
    out[std::strcspn(out, "\n")] = '\0';
}

}  // namespace

DeviceHolder findHolder(libusb_device *device, bool asking)
{
    DeviceHolder h;
    char node[32];
    nodePath(device, node);
    struct stat nodeStat;
    if (::stat(node, &nodeStat) != 0) return h;
    const long self = static_cast<long>(::getpid());
    DIR *proc = ::opendir("/proc");
    if (!proc) return h;
    while (const dirent *e = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        const long pid = std::strtol(e->d_name, nullptr, 10);
        // This process's own handle that asks is not a holder.
        const int mine = pid == self && asking ? 2 : 1;
        if (descriptorsOn(pid, nodeStat.st_dev, nodeStat.st_ino) < mine) continue;
        h.pid = pid;
        h.thisProgram = pid == self;
        programName(pid, h.program, sizeof h.program);
        if (!h.thisProgram) break;  // another program is the better answer
    }
    ::closedir(proc);
    return h;
}

DeviceHolder thisProgram()
{
    DeviceHolder h;
    h.pid = static_cast<long>(::getpid());
    h.thisProgram = true;
    programName(h.pid, h.program, sizeof h.program);
    return h;
}

void describeHolder(libusb_device *device, const char *serial, const DeviceHolder &h, char *out, std::size_t size)
{
    libusb_device_descriptor d{};
    libusb_get_device_descriptor(device, &d);
    const int n = std::snprintf(out, size, "device %u (serial %s, bus %03u address %03u) is in use by %s", d.bcdDevice,
                                serial && *serial ? serial : "unknown", libusb_get_bus_number(device),
                                libusb_get_device_address(device), h.thisProgram ? "this program" : "another program");
    if (n < 0 || static_cast<std::size_t>(n) >= size || h.pid == 0) return;
    std::snprintf(out + n, size - static_cast<std::size_t>(n), h.program[0] ? " (PID %ld, %s)" : " (PID %ld)", h.pid,
                  h.program);
}

int claimDevice(libusb_device_handle *handle, char *why, std::size_t whySize)
{
    if (whySize) why[0] = '\0';
    libusb_device *device = libusb_get_device(handle);
    for (int tries = 1;; ++tries) {
        const int status = libusb_claim_interface(handle, 0);
        if (status != LIBUSB_ERROR_BUSY) {
            if (status != 0 && whySize)
                std::snprintf(why, whySize, "its interface cannot be claimed (%s)", libusb_error_name(status));
            return status;
        }
        const DeviceHolder h = findHolder(device, true);
        if (h.pid != 0 || tries == kUnseenHolderTries) {
            // The serial comes over endpoint 0, which no claim guards.
            libusb_device_descriptor d{};
            char serial[64] = "";
            if (libusb_get_device_descriptor(device, &d) == 0 && d.iSerialNumber != 0) {
                const int n = libusb_get_string_descriptor_ascii(handle, d.iSerialNumber,
                                                                 reinterpret_cast<unsigned char *>(serial), sizeof serial);
                serial[n > 0 && n < static_cast<int>(sizeof serial) ? n : 0] = '\0';
            }
            describeHolder(device, serial, h, why, whySize);
            return status;
        }
        std::this_thread::sleep_for(kUnseenHolderPause);
    }
}

bool takeOwnership(libusb_device_handle *handle, bool gate)
{
    char why[256];
    const int status = claimDevice(handle, why, sizeof why);
    if (status == 0) return true;
    closeHandle(handle);
    storeShared(dev().iRetCode, status);
    setOpenFailure(why);
    say(gate, why);
    return false;
}

void closeHandle(libusb_device_handle *handle)
{
    if (!handle) return;
    // Released before the close, so that the next open (this program's or
    // another's) finds the interface free at once.
    libusb_release_interface(handle, 0);
    libusb_close(handle);
    // libusb frees a closed handle's event source only while it handles
    // events: one pass that does not wait lets it do so now, so that
    // open/close cycles do not pile them up.
    timeval noWait{0, 0};
    libusb_handle_events_timeout_completed(nullptr, &noWait, nullptr);
}

void setOpenFailure(const char *why)
{
    std::snprintf(openFailure, sizeof openFailure, "%s", why ? why : "");
    if (why && *why) setLastError(why);
}

}  // namespace kd

extern "C" {

const char *KD_OpenFailure(void)
{
    return kd::openFailure;
}

}  // extern "C"

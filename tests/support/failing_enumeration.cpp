// SPDX-License-Identifier: MIT
#include "failing_enumeration.h"

#include <dlfcn.h>
#include <libusb.h>

#include <atomic>

namespace {

std::atomic<int> g_failures{0};
std::atomic<int> g_asked{0};

}  // namespace

namespace kdtest {

void failNextEnumerations(int calls)
{
    g_asked = 0;
    g_failures = calls;
}

int enumerationsAsked()
{
    return g_asked;
}

}  // namespace kdtest

extern "C" ssize_t libusb_get_device_list(libusb_context *context, libusb_device ***list)
{
    using Real = ssize_t (*)(libusb_context *, libusb_device ***);
    // RTLD_NEXT finds the next definition after this one in search order; calling the name
    // directly would recurse.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "libusb_get_device_list"));
    // Counted before the failure check, so failed calls count too: after failNextEnumerations(2),
    // three calls give 3 asked, 2 of them failed.
    ++g_asked;
    if (g_failures > 0) {
        --g_failures;
        return LIBUSB_ERROR_OTHER;
    }
    return real(context, list);
}

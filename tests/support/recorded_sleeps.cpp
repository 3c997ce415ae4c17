// SPDX-License-Identifier: MIT
#include "recorded_sleeps.h"

#include <KD_USB2.h>
#include <dlfcn.h>
#include <time.h>

#include <cerrno>
#include <mutex>
#include <utility>

namespace {

std::mutex g_mutex;
bool g_recording = false;
std::vector<useconds_t> g_sleeps;

// True when address lies in the same loaded object as getConversion, judged by load base; false if
// either lookup fails.
bool inTheLibrary(void *address)
{
    Dl_info caller{}, library{};
    return dladdr(address, &caller) && dladdr(reinterpret_cast<void *>(&getConversion), &library) &&
           caller.dli_fbase == library.dli_fbase;
}

}  // namespace

namespace kdtest {

RecordedSleeps::RecordedSleeps()
{
    std::lock_guard lock(g_mutex);
    g_recording = true;
    g_sleeps.clear();
}

RecordedSleeps::~RecordedSleeps()
{
    std::lock_guard lock(g_mutex);
    g_recording = false;
}

std::vector<useconds_t> RecordedSleeps::take()
{
    std::lock_guard lock(g_mutex);
    // Leaves an empty list behind while recording goes on.
    return std::exchange(g_sleeps, {});
}

}  // namespace kdtest

extern "C" int usleep(useconds_t us)
{
    if (inTheLibrary(__builtin_return_address(0))) {
        // Held only for this block, so no thread sleeps with the lock.
        std::lock_guard lock(g_mutex);
        if (g_recording) g_sleeps.push_back(us);
    }
    // For example, 1500000 us becomes 1 s and 500000000 ns.
    timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    // An interrupting signal leaves the unslept time in left, so the next pass sleeps only the
    // rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}

// SPDX-License-Identifier: MIT
#include "exit_status.h"

#include <cstdio>
#include <new>

#include "failure.h"
#include "output.h"

namespace kdusb {

namespace {

int say(const std::function<std::string()> &where, const char *text, int status)
{
    // Results still buffered go out first, so that the failure line comes after them where both
    // streams end in the same terminal or log.
    std::fflush(results());
    std::fprintf(stderr, "kdusb: %s%s\n", where().c_str(), text);
    return status;
}

}  // namespace

int guarded(const std::function<std::string()> &where, const std::function<int()> &action)
{
    try {
        // Handlers are tried in order, so UsageError and DeviceBusy must stay ahead of Failure,
        // which would otherwise catch them and give 1 in place of 2 or 3.
        return action();
    } catch (const kdhost::UsageError &e) {
        return say(where, e.what(), kExitUsage);
    } catch (const kdhost::DeviceBusy &e) {
        return say(where, e.what(), kExitBusy);
    } catch (const kdhost::Failure &e) {
        return say(where, e.what(), kExitFailure);
    } catch (const std::bad_alloc &) {
        return say(where, "out of memory", kExitFailure);
    }
}

}  // namespace kdusb

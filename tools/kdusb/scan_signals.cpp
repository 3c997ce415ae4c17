// SPDX-License-Identifier: MIT
#include "scan_signals.h"

#include <cstdio>

namespace kdusb {

namespace {

// Records which signal first asked a scan to stop and how many have asked since. The handler only
// stores into these two variables, as little else is allowed in a handler; the scan polls them
// through the accessors and prints its messages outside it. SignalGuard clears both and installs
// the handler while it lives.
volatile std::sig_atomic_t g_firstSignal = 0;  // the signal that asked the scan to stop
volatile std::sig_atomic_t g_stopSignals = 0;  // how many asked; SIGPIPE is not counted

void onStopSignal(int sig)
{
    // Later signals do not replace the first: Ctrl-C and then SIGTERM still reports SIGINT.
    if (g_firstSignal == 0) g_firstSignal = sig;
    if (sig != SIGPIPE) g_stopSignals = g_stopSignals + 1;  // a closed pipe raises it at every write
}

const char *signalName(int sig)
{
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    }
    return "a signal";
}

}  // namespace

SignalGuard::SignalGuard()
{
    // Cleared before the handlers are installed; afterwards, a signal just caught could be wiped
    // out.
    g_firstSignal = 0;
    g_stopSignals = 0;
    struct sigaction a {};
    a.sa_handler = onStopSignal;
    sigemptyset(&a.sa_mask);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &a, &old_[i]);
}

SignalGuard::~SignalGuard()
{
    // Uses the same index as the constructor, so each signal gets its own earlier action back.
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &old_[i], nullptr);
}

int firstStopSignal()
{
    return g_firstSignal;
}

int stopSignalCount()
{
    return g_stopSignals;
}

std::string stoppedBy(int sig)
{
    return sig == SIGINT ? "Ctrl-C" : signalName(sig);
}

void sayStopping(int sig)
{
    if (sig == SIGINT)
        std::fputs("\nkdusb: stopping the scan (Ctrl-C again ends at once)\n", stderr);
    else if (sig == SIGPIPE)
        std::fputs("\nkdusb: SIGPIPE: stopping the scan\n", stderr);
    else
        std::fprintf(stderr, "\nkdusb: %s: stopping the scan (a second signal ends it at once)\n", signalName(sig));
}

}  // namespace kdusb

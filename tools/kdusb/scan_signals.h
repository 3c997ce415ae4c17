// SPDX-License-Identifier: MIT
// The signals that stop a scan: Ctrl-C, SIGTERM, SIGHUP and SIGPIPE ask it to
// stop through the end-scan exchange, so that the device stops streaming and
// the file gets its end; a second Ctrl-C, SIGTERM or SIGHUP abandons it at
// once, after the file has been given its end.
#pragma once

#include <csignal>
#include <iterator>
#include <string>

namespace kdusb {

inline constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// Catches the stop signals while it lives (and clears what they asked before).
class SignalGuard {
public:
    SignalGuard();
    ~SignalGuard();
    SignalGuard(const SignalGuard &) = delete;
    SignalGuard &operator=(const SignalGuard &) = delete;

private:
    struct sigaction old_[std::size(kStopSignals)]{};
};

// The signal that asked the scan to stop (0: none yet).
int firstStopSignal();
// How many asked; SIGPIPE is not counted (a closed pipe raises it at every write).
int stopSignalCount();

// The summary's note of what stopped the scan: "Ctrl-C", or the signal's name.
std::string stoppedBy(int sig);
// The line on standard error when the first signal comes.
void sayStopping(int sig);

}  // namespace kdusb

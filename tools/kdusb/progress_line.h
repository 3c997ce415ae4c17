// SPDX-License-Identifier: MIT
// The progress on standard error, shown only when it is a terminal: a bar
// with the fraction done and the time left when the scan has an end, a line
// of counts when it runs until stopped.
#pragma once

#include <cstdint>
#include <string>

#include "scan_runner.h"

namespace kdusb {

using kdhost::ScanProgress;

class ProgressLine {
public:
    ProgressLine(double rate, uint64_t target, uint32_t ring);
    ~ProgressLine();  // clears the line
    void show(const ScanProgress &p);
    // The text shown for `p` (without the terminal's control codes).
    std::string text(const ScanProgress &p) const;
    bool active() const { return active_; }

private:
    double rate_;
    uint64_t target_;
    uint32_t ring_;
    bool active_;
    bool shown_ = false;
};

// A line on standard error, on a terminal only (as the progress line), for as
// long as the object lives: what a silent wait is waiting for.
class WaitNotice {
public:
    explicit WaitNotice(const std::string &text);
    ~WaitNotice();  // clears the line
    WaitNotice(const WaitNotice &) = delete;
    WaitNotice &operator=(const WaitNotice &) = delete;

private:
    bool shown_;
};

}  // namespace kdusb

// The progress line on standard error, shown only when it is a terminal.
#pragma once

#include <cstdint>

#include "scan_runner.h"

namespace kdusb {

class ProgressLine {
public:
    ProgressLine(double rate, uint64_t target, uint32_t ring);
    ~ProgressLine();  // clears the line
    void show(const ScanProgress &p);
    bool active() const { return active_; }

private:
    double rate_;
    uint64_t target_;
    uint32_t ring_;
    bool active_;
    bool shown_ = false;
};

}  // namespace kdusb

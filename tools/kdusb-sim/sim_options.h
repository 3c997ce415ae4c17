// SPDX-License-Identifier: MIT
// The command line of kdusb-sim: the bus (devices in order, signals,
// faults, clock scale), the command log and the program to run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "device_model.h"

namespace kdsim::cli {

struct SimOptions {
    std::vector<DeviceSpec> devices;
    double clockScale = 1.0;
    std::string logPath;               // empty: no log
    std::vector<std::string> program;  // PROGRAM [ARGS...]
};

// Each parser throws std::invalid_argument with a message for the user.
Signal parseSignal(std::string_view text);               // sine | counter | constant:CODE
void applyFault(Faults &faults, std::string_view item);  // NAME[=VALUE]
// number=N[,signal=KIND][,dac-channel=C][,fifo-packets=N][,serial=TEXT][,fresh=refuses|accepts][,FAULT[=VALUE]]...
DeviceSpec parseDevice(std::string_view text, const Signal &defaultSignal, const Faults &common);

// Parses argv; prints help or an error and exits like CLI11 on --help or a usage error.
SimOptions parseCommandLine(int argc, char **argv);

extern const char *const kFaultHelp;

}  // namespace kdsim::cli

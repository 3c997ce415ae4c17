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
    double clock_scale = 1.0;
    std::string log_path;              // empty: no log
    std::vector<std::string> program;  // PROGRAM [ARGS...]
};

// Each parser throws std::invalid_argument with a message for the user.
Signal parse_signal(std::string_view text);               // sine | counter | constant:CODE
void apply_fault(Faults &faults, std::string_view item);  // NAME[=VALUE]
// number=N[,signal=KIND][,dac-channel=C][,fifo-packets=N][,serial=TEXT][,fresh=refuses|accepts][,FAULT[=VALUE]]...
DeviceSpec parse_device(std::string_view text, const Signal &default_signal, const Faults &common);

// Parses argv; prints help or an error and exits like CLI11 on --help or a usage error.
SimOptions parse_command_line(int argc, char **argv);

extern const char *const kFaultHelp;

}  // namespace kdsim::cli

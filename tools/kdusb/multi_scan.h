// SPDX-License-Identifier: MIT
// `kdusb scan -d 1 -d 2 ...`: several devices scanned at once, at one rate
// and with one set of options, into one HDF5 file (a group per device) or a
// CSV file per device (RUN-device1.csv, ...), their starts on one clock.
#pragma once

#include <string>
#include <vector>

#include "devices.h"
#include "scan_command.h"
#include "session.h"

namespace kdusb {

// The groups' (and CSV files') names: device1, device2 by the device's number;
// a number met again takes its place on the bus too (device1-1-3).
std::vector<std::string> runNames(const std::vector<kdhost::DeviceInfo> &devices);

// The CSV file of one device of a run written to `out`: run.csv gives run-device1.csv.
std::string devicePath(const std::string &out, const std::string &name);

// Throws UsageError for what a scan of several devices cannot do (standard
// output, a device given twice) before any device is touched, and checks
// each output path as a scan of one device does.
void checkRunScan(const std::vector<kdhost::DeviceChoice> &choices, const ScanJob &job);

// Opens, signs on (by the rule of Session) and sets each device to the
// scan's rate, creates the files, starts every stream one right after the
// other and reads each on a thread of its own until the scan's end; one
// device's early end (or a failed write) ends the scan of all, and Ctrl-C
// stops all cleanly. Returns the exit status as runScan does for one device.
int runMultiScan(const std::vector<kdhost::DeviceChoice> &choices, const ConnectOptions &connect, const ScanJob &job);

}  // namespace kdusb

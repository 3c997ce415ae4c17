// SPDX-License-Identifier: MIT
// The scan's claim on the open device (scan_claim.cpp): one scan at a time,
// and no other exchange while it runs. closeDev's side and the refusals of
// other exchanges are in internal.h.
#pragma once

#include "internal.h"

namespace kd {

// Claims the scan and takes hDevice_global in one step; false while another
// scan runs (a scan storing its last flags is waited for, bounded).
bool claimScan(libusb_device_handle **handle);
// The scan has finished with the device and stores its last flags: calls that
// meet it wait (bounded) instead of being refused.
void closeScan();
// The scan is over: other exchanges and scans are served again.
void releaseScan();

}  // namespace kd

// SPDX-License-Identifier: MIT
// Every road by which doScan ends (scan_end.cpp): a refusal, a failed start,
// the USB-error end and the normal end with its end-scan handshake. Each
// stores the road's last flags, lets go of the scan and gives doScan's result.
#pragma once

#include "internal.h"

namespace kd {

// The bounds of the end's waits (kEndWriteMs, kEndDrainRecords, kEndSilenceMs,
// kDrainCapMs) are in bounds.h.

// The road a started scan takes to its end.
enum class EndRoad {
    normal,      // a decision of the decoder: the end phase
    usbError,    // a read or a submission failed
    deviceGone,  // the device went away
};

// Another scan runs: its record and flags are its own, nothing is touched.
int32_t *refuseSecondScan();
// The settings were refused or the start command failed: the scan lets go.
int32_t *endFailedStart();
// The end of a started scan by `road`. The normal road drains the ring, sends
// CMD_END_SCAN and waits for its echo (an end left unconfirmed is tried once
// more, and the device marked as possibly streaming if that fails too); it
// turns into the USB-error road when a read stays with libusb. The USB-error
// road tells a device still attached to stop streaming. `command` is the
// scan's own 8-byte command buffer, `packetsPerRead` the scan's reads. Null on
// the normal road, else the failure result.
int32_t *finishScan(EndRoad road, libusb_device_handle *handle, unsigned char *command, int packetsPerRead);

}  // namespace kd

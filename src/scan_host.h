// SPDX-License-Identifier: MIT
// A host inside the library (the stream), served on the scan's own thread:
// doScan tells it when the ten reads are in flight, after each decoded read
// (its samples published, with the read's decisions) and when the scan takes
// the USB-error road.
#pragma once

namespace kd {

class ScanHost {
public:
    virtual void started() = 0;
    virtual void afterRead(unsigned decision) = 0;
    virtual void usbErrorEnd(bool deviceGone) = 0;

protected:
    ~ScanHost() = default;
};

// Set on the thread that runs doScan, so that a host's own doScan on another
// thread never calls it.
inline thread_local ScanHost *scanHost = nullptr;

}  // namespace kd

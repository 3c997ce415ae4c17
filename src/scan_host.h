// SPDX-License-Identifier: MIT
// A host inside the library (the stream), served on the scan's own thread:
// doScan tells it when the ten reads are in flight, after each decoded read
// (its samples published, with the read's decisions), when the scan takes
// the USB-error road, and when the normal end's end-scan exchange is over.
#pragma once

namespace kd {

class ScanHost {
public:
    virtual void started() = 0;
    virtual void afterRead(unsigned decision) = 0;
    virtual void usbErrorEnd(bool deviceGone) = 0;
    // The normal end's exchange is over: `secondEcho`, the device echoed the
    // second end-scan command after the first went unanswered; `gone`, it went
    // away during the exchange.
    virtual void endExchangeOver(bool secondEcho, bool gone) = 0;

protected:
    ~ScanHost() = default;
};

// Set on the thread that runs doScan, so that a host's own doScan on another
// thread never calls it.
inline thread_local ScanHost *scanHost = nullptr;

}  // namespace kd

// SPDX-License-Identifier: MIT
// One scan at a time: the scan's claim on the open device, closeDev's step
// that takes the device unless a scan holds it, and the refusal of other
// exchanges while a scan runs or while the device may still be streaming.
#include "scan_claim.h"

#include "scan_hooks.h"
#include "scan_ring.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace kd {

namespace {

using Claim = ScanClaim;

// The claim, once a closing scan has let go (bounded).
Claim settledClaim()
{
    Claim claim = dev().claim.load(std::memory_order_acquire);
    if (claim != Claim::closing) return claim;
    const auto deadline = std::chrono::steady_clock::now() + kClosingBound;
    while (claim == Claim::closing && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        claim = dev().claim.load(std::memory_order_acquire);
    }
    return claim;
}

}  // namespace

void forsakeParentsScan(DeviceState &d)
{
    if (d.claim.load(std::memory_order_relaxed) == Claim::none) return;
    d.claim.store(Claim::none, std::memory_order_relaxed);
    d.hDevice_global = nullptr;
    const UseDevice use(d);
    forsakeRing();
}

bool claimScan(libusb_device_handle **handle)
{
    settledClaim();
    const std::lock_guard lock(dev().claimLock);
    Claim expected = Claim::none;
    if (!dev().claim.compare_exchange_strong(expected, Claim::running, std::memory_order_acq_rel)) return false;
    hooks::run(hooks::betweenClaimAndHandle);
    *handle = dev().hDevice_global;
    return true;
}

void closeScan()
{
    dev().claim.store(Claim::closing, std::memory_order_release);
}

void releaseScan()
{
    dev().claim.store(Claim::none, std::memory_order_release);
}

bool takeDeviceUnlessScanning(libusb_device_handle **handle)
{
    settledClaim();
    const std::lock_guard lock(dev().claimLock);
    if (dev().claim.load(std::memory_order_acquire) != Claim::none) return false;
    *handle = dev().hDevice_global;
    dev().hDevice_global = nullptr;
    // Closed, the device may be set to another rate before it is opened again.
    forgetProgrammedRate();
    return true;
}

bool refuseDuringScan(const char *routine)
{
    if (settledClaim() == Claim::none) return false;
    sayf(printsAllowed(), "%s refused: a scan is running\n", routine);
    return true;
}

bool waitForScanToEnd(unsigned boundMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (settledClaim() != Claim::none) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void markMayStream(const char *cause)
{
    dev().mayStreamCause.store(cause, std::memory_order_release);
}

void clearMayStream()
{
    dev().mayStreamCause.store(nullptr, std::memory_order_release);
}

const char *mayStreamCause()
{
    return dev().mayStreamCause.load(std::memory_order_acquire);
}

bool refuseWhileReadsLost(const char *routine)
{
    retireReturnedReads();
    if (!readsWithLibusb()) return false;
    sayf(printsAllowed(), "%s refused: a read of the last scan is still with libusb, which may no longer time transfers out\n",
         routine);
    return true;
}

bool refuseExchange(const char *routine)
{
    if (refuseDuringScan(routine)) return true;
    if (const char *cause = mayStreamCause()) {
        sayf(printsAllowed(), "%s refused: the device may still be streaming (%s); open it again or sign on\n", routine, cause);
        return true;
    }
    return refuseWhileReadsLost(routine);
}

}  // namespace kd

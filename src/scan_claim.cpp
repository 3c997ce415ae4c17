// SPDX-License-Identifier: MIT
// One scan at a time: the scan's claim on the open device, closeDev's step
// that takes the device unless a scan holds it, and the refusal of other
// exchanges while a scan runs or while the device may still be streaming.
#include "scan_claim.h"

#include "scan_hooks.h"
#include "scan_ring.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace kd {

namespace {

enum class Claim {
    none,
    running,  // a scan owns the device and the shared status variables
    closing,  // a scan has finished with the device and stores its last flags
};

std::atomic<Claim> g_claim{Claim::none};
// The claim and hDevice_global change together under this lock: a scan takes
// the device in the step that claims it, and closeDev takes it only while no
// scan has it.
std::mutex g_claimLock;
std::atomic<const char *> g_mayStreamCause{nullptr};

// A closing scan only stores flags (no exchange, no lock), so it is over in
// moments: a call that meets it waits instead of being refused. The bound is
// for a scan thread that the system does not run for a while.
constexpr auto kClosingBound = std::chrono::seconds(2);

// The claim, once a closing scan has let go (bounded).
Claim settledClaim()
{
    Claim claim = g_claim.load(std::memory_order_acquire);
    if (claim != Claim::closing) return claim;
    const auto deadline = std::chrono::steady_clock::now() + kClosingBound;
    while (claim == Claim::closing && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        claim = g_claim.load(std::memory_order_acquire);
    }
    return claim;
}

// fork(): the claim and hDevice_global are copied in one piece (the lock is
// held across the fork). The child has only the thread that forked, never a
// scan's: a scan that held the claim is the parent's, with the parent's
// device and reads and libusb's state behind them, which the child must not
// touch (libusb cannot be used across fork). So the child has no scan and no
// open device, and its calls return at once instead of waiting for a scan
// that will never end there.
void lockBeforeFork()
{
    g_claimLock.lock();
}

void unlockInParent()
{
    g_claimLock.unlock();
}

void forsakeParentsScanInChild()
{
    g_claimLock.unlock();
    if (g_claim.load(std::memory_order_relaxed) == Claim::none) return;
    g_claim.store(Claim::none, std::memory_order_relaxed);
    hDevice_global = nullptr;
    forsakeRing();
}

[[maybe_unused]] const int g_forkHandlers = pthread_atfork(lockBeforeFork, unlockInParent, forsakeParentsScanInChild);

}  // namespace

bool claimScan(libusb_device_handle **handle)
{
    settledClaim();
    const std::lock_guard lock(g_claimLock);
    Claim expected = Claim::none;
    if (!g_claim.compare_exchange_strong(expected, Claim::running, std::memory_order_acq_rel)) return false;
    hooks::run(hooks::betweenClaimAndHandle);
    *handle = hDevice_global;
    return true;
}

void closeScan()
{
    g_claim.store(Claim::closing, std::memory_order_release);
}

void releaseScan()
{
    g_claim.store(Claim::none, std::memory_order_release);
}

bool takeDeviceUnlessScanning(libusb_device_handle **handle)
{
    settledClaim();
    const std::lock_guard lock(g_claimLock);
    if (g_claim.load(std::memory_order_acquire) != Claim::none) return false;
    *handle = hDevice_global;
    hDevice_global = nullptr;
    // Closed, the device may be set to another rate before it is opened again.
    forgetProgrammedRate();
    return true;
}

bool refuseDuringScan(const char *routine)
{
    if (settledClaim() == Claim::none) return false;
    sayf(gateF(), "%s refused: a scan is running\n", routine);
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
    g_mayStreamCause.store(cause, std::memory_order_release);
}

void clearMayStream()
{
    g_mayStreamCause.store(nullptr, std::memory_order_release);
}

const char *mayStreamCause()
{
    return g_mayStreamCause.load(std::memory_order_acquire);
}

bool refuseWhileReadsLost(const char *routine)
{
    retireReturnedReads();
    if (!readsWithLibusb()) return false;
    sayf(gateF(), "%s refused: a read of the last scan is still with libusb, which may no longer time transfers out\n",
         routine);
    return true;
}

bool refuseExchange(const char *routine)
{
    if (refuseDuringScan(routine)) return true;
    if (const char *cause = mayStreamCause()) {
        sayf(gateF(), "%s refused: the device may still be streaming (%s); open it again or sign on\n", routine, cause);
        return true;
    }
    return refuseWhileReadsLost(routine);
}

}  // namespace kd

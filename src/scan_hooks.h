// SPDX-License-Identifier: MIT
// Seams for the race tests, null in every host: the scan's thread calls each
// at one point of its story, so that a test can hold it there and show that
// the host's calls made meanwhile are served or wait as they must. A hook
// costs one load at each point, none per sample.
#pragma once

#include <atomic>

namespace kd::hooks {

using Hook = void (*)();
// doScan: the scan's claim taken, the open device not yet read (under the claim's lock).
inline std::atomic<Hook> betweenClaimAndHandle{nullptr};
// A normal end: fEndScanTokenSent and fScanThreadWait stored, doScan not yet returned.
inline std::atomic<Hook> afterEndFlags{nullptr};
// The stream's thread: its doScan returned, the stream's end not yet marked.
inline std::atomic<Hook> afterStreamScan{nullptr};

inline void run(const std::atomic<Hook> &hook)
{
    if (const Hook h = hook.load(std::memory_order_acquire)) h();
}

}  // namespace kd::hooks

// SPDX-License-Identifier: MIT
// Threads that keep processors busy on work of their own, as a loaded
// machine or a host's other threads do.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace kdtest {

// The processors this process may run on (taskset narrows them).
inline int availableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

// How busy threads compete for the processors.
enum class Priority {
    normal,      // as much as any thread: a loaded machine
    background,  // the lowest: a host's own work beside its scan, which must not be starved on few processors
};

// `count` threads that spin until destroyed.
class BusyThreads {
public:
    explicit BusyThreads(int count, Priority priority = Priority::normal)
    {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this, priority] {
                if (priority == Priority::background)
                    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
                uint64_t x = 1;
                while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
                sink_.fetch_add(x, std::memory_order_relaxed);
            });
    }
    ~BusyThreads()
    {
        stop_ = true;
        for (auto &t : threads_) t.join();
    }
    BusyThreads(const BusyThreads &) = delete;
    BusyThreads &operator=(const BusyThreads &) = delete;

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sink_{0};
    std::vector<std::thread> threads_;
};

}  // namespace kdtest

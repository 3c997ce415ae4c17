// SPDX-License-Identifier: MIT
// What the summary reports about the samples: per-channel statistics, and the
// integrity check against the simulated device's counter signal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sample_block.h"

namespace kdhost {

class ChannelStats {
public:
    struct Row {
        unsigned channel;
        uint64_t samples;
        double min, max, mean;  // volts
    };
    void add(const SampleBlock &block);
    std::vector<Row> rows() const;  // channels that had samples, in order

private:
    struct Acc {
        uint64_t n = 0;
        int32_t min = 0, max = 0;
        int64_t sum = 0;
    };
    std::vector<Acc> acc_;
};

// The counter signal: sample k of a scan carries k modulo 2^24 (and, tagged,
// the tag k modulo the channel count). Counts what was lost, repeated or changed.
class CounterCheck {
public:
    CounterCheck(int channels, bool tagged) : channels_(channels), tagged_(tagged) {}
    void add(const SampleBlock &block);
    // A triggered scan's next capture: the count goes on at `sample` of the device's stream.
    void skipTo(uint64_t sample)
    {
        next_ = sample;
        havePrevious_ = pending_ = false;
    }
    bool passed() const;
    uint64_t lost() const { return lost_; }
    uint64_t repeated() const { return repeated_; }
    uint64_t changed() const;
    // Most samples do not follow the one before: not the counter signal at all.
    bool notACounter() const;
    std::string report() const;

private:
    void fault(uint64_t sample, uint64_t expected, int32_t got, unsigned channel);

    int channels_;
    bool tagged_;
    uint64_t next_ = 0;  // the device's count of the next sample
    uint64_t checked_ = 0, lost_ = 0, repeated_ = 0, changed_ = 0;
    bool pending_ = false;    // the last sample did not follow on
    uint32_t suspect_ = 0;    // its value
    uint64_t followers_ = 0;  // samples one more than the sample before
    bool havePrevious_ = false;
    uint32_t previous_ = 0;
    std::string first_;
};

}  // namespace kdhost

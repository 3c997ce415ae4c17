// SPDX-License-Identifier: MIT
#include "scan_checks.h"

#include <algorithm>
#include <cstdio>

namespace kdhost {

namespace {
// Accumulates minimum, maximum and mean per channel over raw sample codes, and checks that the
// codes follow a 24-bit counter. Both classes take blocks through add() and carry their state from
// one call to the next, so a block boundary does not change the result. The counter check judges
// an odd sample only once its follower has arrived; until then passed() and report() count it as
// changed. Blocks therefore have to arrive in scan order.
constexpr uint32_t kCodeMask = 0xFFFFFF;
}  // namespace

void ChannelStats::add(const SampleBlock &block)
{
    for (std::size_t i = 0; i < block.raw.size(); ++i) {
        const unsigned ch = block.channels[i];
        if (ch >= acc_.size()) acc_.resize(ch + 1);
        Acc &a = acc_[ch];
        const int32_t v = block.raw[i];
        // The first sample seeds both limits; the zeros of a new Acc would otherwise stand as a
        // false minimum or maximum.
        a.min = a.n ? std::min(a.min, v) : v;
        a.max = a.n ? std::max(a.max, v) : v;
        a.sum += v;
        ++a.n;
    }
}

std::vector<ChannelStats::Row> ChannelStats::rows() const
{
    std::vector<Row> out;
    for (unsigned ch = 0; ch < acc_.size(); ++ch) {
        const Acc &a = acc_[ch];
        if (!a.n) continue;
        const double meanCode = static_cast<double>(a.sum) / static_cast<double>(a.n);
        // The mean can lie between two codes, so it is scaled here in floating point: the
        // zero-volt code comes off first, then volts per count.
        out.push_back({ch, a.n, codeToVolts(a.min), codeToVolts(a.max), (meanCode - kZeroVoltsCode) * kVoltsPerCount});
    }
    return out;
}

void CounterCheck::add(const SampleBlock &block)
{
    for (std::size_t i = 0; i < block.raw.size(); ++i) {
        const uint64_t sample = block.first + i;
        const auto got = static_cast<uint32_t>(block.raw[i]);
        ++checked_;
        if (havePrevious_ && got == ((previous_ + 1) & kCodeMask)) ++followers_;
        havePrevious_ = true;
        previous_ = got;
        if (pending_) {
            // The sample after a mismatch tells a gap (it follows the odd
            // value) from a changed value (it follows the expected one).
            pending_ = false;
            if (got == ((suspect_ + 1) & kCodeMask)) {
                // With 5 expected, 9 then 10 gives a gap of 4 (5 to 8 lost) and next_ becomes 10,
                // which the current sample then matches below. The mask keeps this right over the
                // wrap: 0xFFFFFE expected and 1 received is a gap of 3.
                const uint32_t gap = (suspect_ - static_cast<uint32_t>(next_ & kCodeMask)) & kCodeMask;
                lost_ += gap;
                next_ += gap + 1;
            } else {
                ++changed_;
                ++next_;
            }
        }
        const auto expected = static_cast<uint32_t>(next_ & kCodeMask);
        if (got == expected) {
            // next_ is kept unmasked because the tag does not restart with the code: with 3
            // channels, count 16777216 has code 0 but tag 1.
            if (tagged_ && block.channels[i] != next_ % static_cast<unsigned>(channels_)) {
                ++changed_;
                fault(sample, next_, block.raw[i], block.channels[i]);
            }
            ++next_;
        } else if (got == ((expected - 1) & kCodeMask)) {
            // next_ stays put, since the expected sample is still to come.
            ++repeated_;  // the previous sample again
            fault(sample, next_, block.raw[i], block.channels[i]);
        } else {
            pending_ = true;
            suspect_ = got;
            fault(sample, next_, block.raw[i], block.channels[i]);
        }
    }
}

uint64_t CounterCheck::changed() const
{
    return changed_ + (pending_ ? 1 : 0);  // a last odd sample has no follower to tell
}

bool CounterCheck::passed() const
{
    return checked_ > 0 && lost_ == 0 && repeated_ == 0 && changed() == 0;
}

void CounterCheck::fault(uint64_t sample, uint64_t expected, int32_t got, unsigned channel)
{
    if (!first_.empty()) return;
    char text[160];
    std::snprintf(text, sizeof text, "first at sample %llu: expected %llu on channel %llu, got %d on channel %u",
                  static_cast<unsigned long long>(sample), static_cast<unsigned long long>(expected & kCodeMask),
                  static_cast<unsigned long long>(expected % static_cast<unsigned>(channels_)), got, channel);
    first_ = text;
}

bool CounterCheck::notACounter() const
{
    // Compares the followers with half of the checked_ - 1 neighbouring pairs: among 101 samples,
    // 49 followers mean no counter, 50 still pass as one. A single sample has no pair to judge.
    return checked_ >= 2 && followers_ * 2 < checked_ - 1;
}

std::string CounterCheck::report() const
{
    char text[320];
    if (!passed() && notACounter())
        std::snprintf(text, sizeof text,
                      "FAILED: %llu samples do not follow a counter; the check needs the simulated device's counter "
                      "signal (kdusb-sim --signal counter)",
                      static_cast<unsigned long long>(checked_));
    else if (passed())
        std::snprintf(text, sizeof text, "passed: %llu samples in order, none lost, repeated or changed",
                      static_cast<unsigned long long>(checked_));
    else if (checked_ == 0)
        std::snprintf(text, sizeof text, "FAILED: no samples to check");
    else
        std::snprintf(text, sizeof text, "FAILED: %llu lost, %llu repeated, %llu changed in %llu samples; %s",
                      static_cast<unsigned long long>(lost_), static_cast<unsigned long long>(repeated_),
                      static_cast<unsigned long long>(changed()), static_cast<unsigned long long>(checked_),
                      first_.c_str());
    return text;
}

}  // namespace kdhost

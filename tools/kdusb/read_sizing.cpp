/*
 * Sizes a scan's USB reads and its default sample ring from the conversion rate. A derived read
 * size aims at about 10 ms of data and is capped so that ten reads together hold less than four
 * seconds; a size given by the user is tested against the same cap, and an empty string means it
 * is accepted. The functions share no state, and the rate must be above zero.
 */
#include "read_sizing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kdusb {

namespace {
constexpr double kTargetReadSeconds = 0.010;
constexpr double kRingFillBoundSeconds = 4.0;  // half the read time-out
constexpr int kRingSlots = 10;
}  // namespace

double samplesPerPacket(bool tagged)
{
    return tagged ? 7.5 : 10.0;
}

int maxPacketsPerRead(double rate, bool tagged)
{
    // Strictly below the bound: P < 4 s x rate / (10 x samples per packet).
    const double limit = kRingFillBoundSeconds * rate / (kRingSlots * samplesPerPacket(tagged));
    // Ceil minus one keeps the bound strict when the limit is a whole number: at 100 Hz untagged
    // the limit is exactly 4, giving 3, while 4.4 gives 4.
    const int below = static_cast<int>(std::ceil(limit)) - 1;
    return std::clamp(below, 1, kMaxPacketsPerRead);
}

int derivePacketsPerRead(double rate, bool tagged)
{
    const auto wanted = static_cast<int>(std::lround(rate * kTargetReadSeconds / samplesPerPacket(tagged)));
    return std::clamp(wanted, 1, maxPacketsPerRead(rate, tagged));
}

std::string refusePacketsPerRead(int packets, double rate, bool tagged)
{
    char text[240];
    if (packets < 1 || packets > kMaxPacketsPerRead) {
        std::snprintf(text, sizeof text, "--packets-per-read %d is outside 1 to %d", packets, kMaxPacketsPerRead);
        return text;
    }
    if (packets <= maxPacketsPerRead(rate, tagged)) return {};
    const double ringSeconds = kRingSlots * packets * samplesPerPacket(tagged) / rate;
    std::snprintf(text, sizeof text,
                  "--packets-per-read %d is too many at %g Hz: the ten reads would hold %.2f s of data, "
                  "and must hold less than %g s to finish within the 8 s read time-out (at most %d here)",
                  packets, rate, ringSeconds, kRingFillBoundSeconds, maxPacketsPerRead(rate, tagged));
    return text;
}

uint32_t defaultRingSamples(double rate)
{
    // Four seconds of samples, but at least 65536: 30000 Hz gives 120000, 1000 Hz gives 65536.
    const double fourSeconds = std::ceil(rate * 4.0);
    return static_cast<uint32_t>(std::max(fourSeconds, 65536.0));
}

}  // namespace kdusb

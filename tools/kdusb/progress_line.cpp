#include "progress_line.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace kdusb {

namespace {

std::string clockText(double seconds)
{
    const auto whole = static_cast<long long>(seconds < 0 ? 0 : seconds);
    char text[32];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    return text;
}

}  // namespace

ProgressLine::ProgressLine(double rate, uint64_t target, uint32_t ring)
    : rate_(rate), target_(target), ring_(ring), active_(isatty(STDERR_FILENO) == 1)
{
}

ProgressLine::~ProgressLine()
{
    if (shown_) std::fputs("\r\033[K", stderr);
}

void ProgressLine::show(const ScanProgress &p)
{
    if (!active_) return;
    const double rate = p.seconds > 0 ? static_cast<double>(p.samples) / p.seconds : 0.0;
    const double fill = 100.0 * p.waiting / ring_;
    const std::string left =
        target_ ? clockText(static_cast<double>(target_ - p.samples) / rate_) + " left" : "Ctrl-C stops";
    std::fprintf(stderr, "\r%llu samples  %.0f samples/s  buffer %.0f%%  %s elapsed  %s\033[K",
                 static_cast<unsigned long long>(p.samples), rate, fill, clockText(p.seconds).c_str(), left.c_str());
    std::fflush(stderr);
    shown_ = true;
}

}  // namespace kdusb

// SPDX-License-Identifier: MIT
#include "progress_line.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace kdusb {

namespace {

// Whole seconds, the fraction dropped and negatives shown as zero. Hours appear only from 3600 s:
// 65 gives "1:05", 3725 gives "1:02:05".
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
    // Nothing is erased unless show() drew something, so other text on the terminal's current line
    // survives.
    if (shown_) std::fputs("\r\033[K", stderr);
}

std::string ProgressLine::text(const ScanProgress &p) const
{
    const double rate = p.seconds > 0 ? static_cast<double>(p.samples) / p.seconds : 0.0;
    const double fill = ring_ ? 100.0 * p.waiting / ring_ : 0.0;
    char line[200];
    if (!target_) {
        std::snprintf(line, sizeof line, "%llu samples  %.0f samples/s  buffer %.0f%%  %s elapsed  Ctrl-C stops",
                      static_cast<unsigned long long>(p.samples), rate, fill, clockText(p.seconds).c_str());
        return line;
    }
    constexpr int kWidth = 30;
    // Samples can run past the target. Without this cap `filled` could exceed kWidth, and the
    // negative count of dots would turn into a huge string length.
    const uint64_t done = p.samples < target_ ? p.samples : target_;
    const double fraction = static_cast<double>(done) / static_cast<double>(target_);
    // Rounded down, so the bar is full only at the very end: 500 of 2000 samples is 0.25 x 30 =
    // 7.5, giving 7 marks and 23 dots.
    const int filled = static_cast<int>(fraction * kWidth);
    const std::string bar = std::string(filled, '#') + std::string(kWidth - filled, '.');
    // Uses the planned rate, not the measured one, so the estimate does not jump about early in
    // the scan.
    const double left = static_cast<double>(target_ - done) / rate_;
    std::snprintf(line, sizeof line, "[%s] %3.0f%%  %llu of %llu samples  %s left  buffer %.0f%%", bar.c_str(),
                  100.0 * fraction, static_cast<unsigned long long>(done), static_cast<unsigned long long>(target_),
                  clockText(left).c_str(), fill);
    return line;
}

WaitNotice::WaitNotice(const std::string &text) : shown_(isatty(STDERR_FILENO) == 1)
{
    if (!shown_) return;
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
}

WaitNotice::~WaitNotice()
{
    if (shown_) std::fputs("\r\033[K", stderr);
}

void ProgressLine::show(const ScanProgress &p)
{
    if (!active_) return;
    // The carriage return overwrites the previous text in place, and the escape code erases what a
    // longer earlier line left behind. With no newline, the flush is explicit.
    std::fprintf(stderr, "\r%s\033[K", text(p).c_str());
    std::fflush(stderr);
    shown_ = true;
}

}  // namespace kdusb

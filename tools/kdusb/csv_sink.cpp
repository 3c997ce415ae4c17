// SPDX-License-Identifier: MIT
// The CSV file: "# key: value" header lines, one line per sample (layout
// long) or per scan group (layout wide), whole lines only, in large writes,
// and the end in a trailing comment line. The file is made under a hidden
// name beside its path and takes the path once its header is written
// (output_file.h).
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <KD_USB2.h>

#include "failure.h"
#include "output.h"
#include "output_file.h"
#include "sample_sink.h"

namespace kdusb {

using kdhost::codeToVolts;
using kdhost::Failure;

namespace {

class CsvSink final : public SampleSink {
public:
    CsvSink(const std::string &path, const ScanSettings &s, bool replace)
        : path_(path == "-" ? "standard output" : path), toStdout_(path == "-"),
          output_(toStdout_ ? nullptr : std::make_unique<OutputFile>(path, replace)),
          file_(toStdout_ ? originalStdout() : std::fopen(output_->writePath().c_str(), "w")),
          wide_(s.layout == "wide"), channels_(static_cast<unsigned>(s.channels)), scanRate_(s.scanRate)
    {
        if (!file_) throw Failure("cannot create " + path_ + ": " + std::strerror(errno));
        char text[1024];
        std::snprintf(text, sizeof text,
                      "# tool: %s\n# library_version: %s\n# vendor_id: 0x%04x\n# device_number: %u\n"
                      "# device_serial: %s\n# requested_rate_hz: %.17g\n# rate_hz: %.17g\n"
                      "# requested_scan_rate_hz: %.17g\n# scan_rate_hz: %.17g\n# channels: %d\n# tagged: %s\n"
                      "# packets_per_read: %d\n# scan_code: 0x%02x\n# buffer_samples: %u\n"
                      "# requested_samples: %llu\n# started: %s\n# layout: %s\n",
                      s.toolVersion.c_str(), s.libraryVersion.c_str(), static_cast<unsigned>(DEVICE_VENDOR_ID),
                      s.device, s.serial.c_str(), s.requestedRate, s.rate, s.requestedScanRate, s.scanRate, s.channels,
                      s.tagged ? "true" : "false", s.packetsPerRead, static_cast<unsigned>(s.scanCode), s.ringSamples,
                      static_cast<unsigned long long>(s.requestedSamples), s.started.c_str(), s.layout.c_str());
        put(text);
        if (s.sharedClock) {
            // Written once the streams have started (setTimeOffset), in place: a placeholder of its width.
            offsetAt_ = static_cast<long>(buffer_.size());
            put("# time_offset_s: " + offsetText(0) + "\n");
        }
        if (wide_) {
            put("# units: time=s, chN=V\n");
        } else {
            put("# units: sample=index, channel=number, raw=counts, volts=V\n");
        }
        std::snprintf(text, sizeof text, "# volts_per_count: %.8g\n# zero_volts_code: %d\n", kdhost::kVoltsPerCount,
                      kdhost::kZeroVoltsCode);
        put(text);
        if (!s.trigger.empty()) {
            // Each capture's own line comes before its rows (see write).
            std::snprintf(text, sizeof text,
                          "# trigger: %s\n# trigger_hysteresis_v: %.17g\n# pretrigger_samples: %llu\n"
                          "# posttrigger_samples: %llu\n# requested_captures: %u\n",
                          s.trigger.c_str(), s.hysteresis, static_cast<unsigned long long>(s.pretrigger),
                          static_cast<unsigned long long>(s.posttrigger), s.captures);
            put(text);
        }
        if (wide_) {
            put("time");
            for (unsigned ch = 0; ch < channels_; ++ch) put(",ch" + std::to_string(ch));
            put("\n");
            row_.reserve(channels_);
        } else {
            put("sample,channel,raw,volts\n");
        }
        flush();  // an output that takes nothing fails before the scan starts
        try {
            if (!failure().empty()) throw Failure(failure());
            if (output_) output_->commit();  // the header is written: the file takes its path
        } catch (...) {
            if (!toStdout_) std::fclose(file_);
            file_ = nullptr;
            throw;
        }
    }
    ~CsvSink() override
    {
        if (file_ && !toStdout_) std::fclose(file_);
    }

    void write(const SampleBlock &block) override
    {
        if (!failure().empty()) return;
        if (block.capture >= 0 && block.captureOffset == 0) {
            if (!row_.empty()) endRow();
            char text[200];
            std::snprintf(text, sizeof text,
                          "# capture: %lld; first_sample: %llu; trigger_sample: %llu; pretrigger_samples: %llu\n",
                          static_cast<long long>(block.capture), static_cast<unsigned long long>(block.first),
                          static_cast<unsigned long long>(block.triggerSample),
                          static_cast<unsigned long long>(block.pretrigger));
            put(text);
            group_ = block.first / channels_;  // a capture's rows keep their time in the device's stream
        }
        if (wide_) {
            for (std::size_t i = 0; i < block.raw.size(); ++i) {
                row_.push_back(codeToVolts(block.raw[i]));
                if (row_.size() == channels_) endRow();
            }
        }
        for (std::size_t i = 0; !wide_ && i < block.raw.size(); ++i) {
            field(block.first + i, ',');
            field(static_cast<unsigned>(block.channels[i]), ',');
            field(block.raw[i], ',');
            char number[32];
            const auto r =
                std::to_chars(number, number + sizeof number, codeToVolts(block.raw[i]), std::chars_format::fixed, 7);
            buffer_.append(number, r.ptr);
            buffer_ += '\n';
        }
        const auto now = std::chrono::steady_clock::now();
        if (buffer_.size() >= kFlushBytes || now - lastFlush_ >= kFlushInterval) {
            flush();  // readers of the growing file see whole lines
            lastFlush_ = now;
        }
    }

    void setTimeOffset(double seconds) override
    {
        timeOffset_ = seconds;
        if (offsetAt_ < 0 || !failure().empty()) return;
        flush();
        const std::string text = offsetText(seconds);
        constexpr std::size_t kKey = sizeof "# time_offset_s: " - 1;
        errno = 0;
        if (::pwrite(fileno(file_), text.data(), text.size(), offsetAt_ + static_cast<long>(kKey)) !=
            static_cast<ssize_t>(text.size()))
            fail("writing " + path_ + " failed: " + std::strerror(errno ? errno : EIO));
    }

    void finish(const ScanClose &c) override
    {
        if (failure().empty()) {          // a cut file gets no end line: it must not pass for a whole one
            if (!row_.empty()) endRow();  // a scan stopped within a group: its channels after it stay empty
            put("# end: " + c.end + "; samples: " + std::to_string(c.samples) + "; detail: " + c.detail + "\n");
            flush();
        }
        errno = 0;
        const bool closed = toStdout_ || std::fclose(file_) == 0;
        if (!closed) fail("writing " + path_ + " failed: " + std::strerror(errno));
        file_ = nullptr;
        if (!failure().empty()) throw Failure(failure());
    }

private:
    static constexpr std::size_t kFlushBytes = 1 << 20;
    static constexpr std::size_t kOffsetWidth = 11;  // "0.000000000": nanoseconds below 10 s, fewer above

    // The time offset in a field of one width, as precise as the width allows.
    static std::string offsetText(double seconds)
    {
        char text[64];
        for (int decimals = 9; decimals >= 0; --decimals) {
            const int n = std::snprintf(text, sizeof text, "%.*f", decimals, seconds);
            if (n == static_cast<int>(kOffsetWidth)) return text;
        }
        return std::string(kOffsetWidth, '9');
    }
    static constexpr auto kFlushInterval = std::chrono::milliseconds(500);

    template <class T>
    void field(T value, char separator)
    {
        char number[24];
        const auto r = std::to_chars(number, number + sizeof number, value);
        buffer_.append(number, r.ptr);
        buffer_ += separator;
    }

    void put(const std::string &text) { buffer_ += text; }

    // The wide layout's line of one scan group: its time, then each channel's volts.
    void endRow()
    {
        char number[32];
        const double time = timeOffset_ + (scanRate_ > 0 ? static_cast<double>(group_) / scanRate_ : 0.0);
        auto r = std::to_chars(number, number + sizeof number, time, std::chars_format::fixed, 9);
        buffer_.append(number, r.ptr);
        for (unsigned ch = 0; ch < channels_; ++ch) {
            buffer_ += ',';
            if (ch >= row_.size()) continue;
            r = std::to_chars(number, number + sizeof number, row_[ch], std::chars_format::fixed, 7);
            buffer_.append(number, r.ptr);
        }
        buffer_ += '\n';
        row_.clear();
        ++group_;
    }

    // Writes the buffer through to the file; a failure is kept with its reason.
    void flush()
    {
        errno = 0;
        const bool written =
            std::fwrite(buffer_.data(), 1, buffer_.size(), file_) == buffer_.size() && std::fflush(file_) == 0;
        if (!written) fail("writing " + path_ + " failed: " + std::strerror(errno ? errno : EIO));
        buffer_.clear();
    }

    std::string path_;
    bool toStdout_;
    std::unique_ptr<OutputFile> output_;  // before the stream: its lock outlives the stream's close
    std::FILE *file_;
    std::string buffer_;
    bool wide_;
    unsigned channels_;
    double scanRate_;          // Hz per channel: scan groups per second
    std::vector<double> row_;  // the wide layout's scan group so far
    uint64_t group_ = 0;       // its number, from 0
    long offsetAt_ = -1;       // where the time offset's line starts in the file (a scan of several devices)
    double timeOffset_ = 0;    // the device's first group on the run's clock
    std::chrono::steady_clock::time_point lastFlush_ = std::chrono::steady_clock::now();
};

}  // namespace

std::unique_ptr<SampleSink> makeCsvSink(const std::string &path, const ScanSettings &settings, bool replace)
{
    return std::make_unique<CsvSink>(path, settings, replace);
}

}  // namespace kdusb

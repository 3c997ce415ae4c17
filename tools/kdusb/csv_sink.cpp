// The CSV file: one line per sample, whole lines only, in large writes.
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "failure.h"
#include "sample_sink.h"

namespace kdusb {

namespace {

class CsvSink final : public SampleSink {
public:
    CsvSink(const std::string &path) : path_(path), file_(std::fopen(path.c_str(), "w"))
    {
        if (!file_) throw Failure("cannot create " + path_ + ": " + std::strerror(errno));
        put("sample,channel,raw,volts\n");
    }
    ~CsvSink() override
    {
        if (file_) std::fclose(file_);
    }

    void write(const SampleBlock &block) override
    {
        for (std::size_t i = 0; i < block.raw.size(); ++i) {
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
            flush();
            std::fflush(file_);  // readers of the growing file see whole lines
            lastFlush_ = now;
        }
    }

    void finish(const ScanClose &) override
    {
        flush();
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (failed_ || !closed) throw Failure("writing " + path_ + " failed: " + std::strerror(errno));
    }

private:
    static constexpr std::size_t kFlushBytes = 1 << 20;
    static constexpr auto kFlushInterval = std::chrono::milliseconds(500);

    template <class T>
    void field(T value, char separator)
    {
        char number[24];
        const auto r = std::to_chars(number, number + sizeof number, value);
        buffer_.append(number, r.ptr);
        buffer_ += separator;
    }

    void put(const char *text) { buffer_ += text; }

    void flush()
    {
        if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) failed_ = true;
        buffer_.clear();
    }

    std::string path_;
    std::FILE *file_;
    std::string buffer_;
    std::chrono::steady_clock::time_point lastFlush_ = std::chrono::steady_clock::now();
    bool failed_ = false;
};

}  // namespace

std::unique_ptr<SampleSink> makeCsvSink(const std::string &path, const ScanSettings &)
{
    return std::make_unique<CsvSink>(path);
}

}  // namespace kdusb

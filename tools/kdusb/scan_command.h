// `kdusb scan`: a scan to a file, with progress, clean Ctrl-C and a summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "session.h"

namespace kdusb {

struct ScanOptions {
    ConnectOptions connect;
    int channels = 1;
    bool tagged = false;
    std::optional<double> seconds;
    std::optional<uint64_t> samples;
    std::optional<int> packetsPerRead;  // derived from the rate when not set
    std::string out;
    std::string format;  // csv, hdf5, or empty: from the file name
    bool checkCounter = false;
    std::optional<uint32_t> bufferSamples;
    std::optional<int> scanCode;
};

inline constexpr int32_t kScanCode = 0xF0;        // 3-byte samples
inline constexpr int32_t kTaggedScanCode = 0x8D;  // 4-byte samples with a channel tag

// Returns the exit status: 0 when the scan ran to its end, 130 after Ctrl-C,
// 1 when it ended early, overflowed or failed the counter check.
int runScanCommand(const ScanOptions &options);

// The output format from the option or the file name (.h5/.hdf5: hdf5).
std::string chooseFormat(const std::string &format, const std::string &path);

}  // namespace kdusb

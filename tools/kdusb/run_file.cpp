// SPDX-License-Identifier: MIT
#include "run_file.h"

namespace kdusb {

std::vector<RunLine> readRunLines(std::istream &in)
{
    std::vector<RunLine> lines;
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        lines.push_back({number, line});
    }
    return lines;
}

}  // namespace kdusb

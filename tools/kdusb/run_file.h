// SPDX-License-Identifier: MIT
// The lines of a `kdusb run` file: one command a line, `#` starts a comment.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <vector>

namespace kdusb {

struct RunLine {
    std::size_t number;  // from 1, as an editor counts
    std::string words;   // the command without its comment; never blank
};

std::vector<RunLine> readRunLines(std::istream &in);

}  // namespace kdusb

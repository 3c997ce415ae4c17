// SPDX-License-Identifier: MIT
// The lines of a `kdusb run` file: one command a line, `#` starts a comment.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace kdusb {

struct RunLine {
    std::size_t number;  // from 1, as an editor counts
    std::string words;   // the command without its comment; never blank
};

// Reads the commands one at a time, each as soon as its line has arrived, so
// that a run from standard input runs each line as it is typed or sent.
class RunLineReader {
public:
    explicit RunLineReader(std::istream &in) : in_(in) {}
    // The next command, or nullopt at the end. Throws UsageError, showing the
    // line with the byte escaped, for a line holding a NUL byte, which no
    // command line can hold.
    std::optional<RunLine> next();
    std::size_t lineNumber() const { return number_; }  // of the line read last

private:
    std::istream &in_;
    std::size_t number_ = 0;
};

// Every command of `in` at once.
std::vector<RunLine> readRunLines(std::istream &in);

// `text` with its control bytes (NUL among them) and backslashes written as \xNN
// and \\, for messages.
std::string escapedText(const std::string &text);

}  // namespace kdusb

// SPDX-License-Identifier: MIT
#include "run_file.h"

#include <cstdio>

#include "failure.h"

namespace kdusb {

std::optional<RunLine> RunLineReader::next()
{
    for (std::string line; std::getline(in_, line);) {
        // Counted before blank and comment lines are skipped, so that messages give the line's
        // place in the file.
        ++number_;
        // The comment goes first, so a NUL byte inside one is no error.
        if (const std::size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        if (line.find('\0') != std::string::npos)
            throw kdhost::UsageError("the line holds a NUL byte: '" + escapedText(line) + "'");
        // The carriage return counts as blank, so empty lines of a CRLF file are skipped. Lines
        // that are kept are passed on untrimmed.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        return RunLine{number_, line};
    }
    return std::nullopt;
}

std::vector<RunLine> readRunLines(std::istream &in)
{
    std::vector<RunLine> lines;
    RunLineReader reader(in);
    while (auto line = reader.next()) lines.push_back(*line);
    return lines;
}

std::string escapedText(const std::string &text)
{
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            // Doubling the backslash keeps a literal "\x00" in the text distinct from an escaped
            // NUL byte.
            if (c == '\\') out += '\\';
            out += ch;
        }
    }
    return out;
}

}  // namespace kdusb

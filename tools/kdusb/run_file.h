// SPDX-License-Identifier: MIT
// `kdusb run`: the lines of a file (one command a line, `#` starts a comment),
// each parsed and checked before it runs, and run on one device.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session.h"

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

// One line's command, parsed by the command table (kdusb's subcommands).
class RunCommand {
public:
    virtual ~RunCommand() = default;
    virtual std::string name() const = 0;
    // A scan's output (its path, "-" for standard output) and whether it may
    // replace a file; nullopt for the other commands.
    virtual std::optional<std::pair<std::string, bool>> output() const = 0;
    // Converts and checks the values, with the rate in force; throws UsageError.
    virtual void check(const std::optional<Rate> &rateInForce) = 0;
    // After check: the rate it sets for the lines after it (a sign-on, a programmed rate).
    virtual std::optional<Rate> setsRate() const = 0;
    // Runs it on the run's device; returns its exit status.
    virtual int act(Session &session, const ConnectOptions &connect) = 0;
};

// The subcommands as a run sees them.
class RunCommandTable {
public:
    virtual ~RunCommandTable() = default;
    // The first word that is neither an option nor an option's value, when it is no subcommand.
    virtual std::optional<std::string> unknownSubcommand(const std::vector<std::string> &words) const = 0;
    virtual std::string subcommandList() const = 0;  // "list, signon, ..."
    // Parses one line's words (without the run-wide options); throws UsageError.
    virtual std::unique_ptr<RunCommand> parse(const std::string &words) const = 0;
};

// Runs the commands of `path` ("-": standard input) on one device, opened
// with `connect`: a file is checked whole before its first line runs, standard
// input line by line as it arrives. Returns the exit status of the run.
int runFile(const std::string &path, const ConnectOptions &connect, const RunCommandTable &commands);

}  // namespace kdusb

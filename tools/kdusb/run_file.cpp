// SPDX-License-Identifier: MIT
#include "run_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "exit_status.h"
#include "failure.h"
#include "output.h"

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

namespace {

using kdhost::Failure;
using kdhost::UsageError;

// The options that hold for a whole run, refused on its lines.
const char *const kRunWideOptions[] = {"-d", "--device", "--signon", "-v", "--verbose"};

// What a run has written so far: on standard output the results of its
// lines, or one scan's CSV stream (the two never mix); and its scans' files.
struct RunOutput {
    std::size_t firstLine = 0;                 // the line that first wrote there (0: none yet)
    bool csvStream = false;                    // that line streamed a scan there
    std::map<std::string, std::size_t> files;  // each scan's file (runOutputKey) and the first line writing it
};

// Where a scan line writes, to find two lines writing one file: its absolute
// path; empty for standard output and what is no regular file (written in place).
std::string runOutputKey(const std::string &out)
{
    if (out == "-") return {};
    std::error_code e;
    const std::filesystem::file_status status = std::filesystem::status(out, e);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) return {};
    return std::filesystem::absolute(out, e).lexically_normal().string();
}

// A scan line writing the file of an earlier one would find it there: refused
// before any line runs, unless it is to replace it.
void refuseRewrite(const std::string &out, bool force, std::size_t line, RunOutput &output)
{
    const std::string key = runOutputKey(out);
    if (key.empty()) return;
    const auto [earlier, first] = output.files.emplace(key, line);
    if (!first && !force)
        throw UsageError(out + " is written by line " + std::to_string(earlier->second) +
                         " of the run; give --force to replace it");
}

// A line of a run file, parsed and checked.
struct CheckedLine {
    std::size_t number = 0;
    std::unique_ptr<RunCommand> command;
};

// What the lines before a line have set: the rate in force (the run's
// --rate, then each sign-on's or programmed rate) and what holds standard output.
struct RunState {
    std::optional<Rate> rate;
    RunOutput output;
};

// Parses and checks one line of a run, as far as can be told before any
// device is touched, and updates `state` with what it sets.
CheckedLine checkLine(const RunLine &line, const RunCommandTable &commands, RunState &state)
{
    std::istringstream split(line.words);
    std::vector<std::string> list;
    for (std::string w; split >> w;) list.push_back(w);
    for (const std::string &w : list)
        for (const char *option : kRunWideOptions)
            if (w.substr(0, w.find('=')) == option)
                throw UsageError(w.substr(0, w.find('=')) + " holds for the whole run: give it before run (kdusb " +
                                 option + (option[1] == 'd' || option[2] == 'd' ? " N" : "") + " run FILE)");
    if (const auto unknown = commands.unknownSubcommand(list))
        throw UsageError("unknown subcommand '" + *unknown + "' (subcommands: " + commands.subcommandList() + ")");
    if (!list.empty() && list.front() == "run") throw UsageError("run cannot run another file");
    CheckedLine checked{line.number, commands.parse(line.words)};
    RunCommand &command = *checked.command;
    const auto output = command.output();
    if (output) refuseRewrite(output->first, output->second, line.number, state.output);
    command.check(state.rate);
    const bool streams = output && output->first == "-";
    if (streams && state.output.firstLine != 0)
        throw UsageError("scan --out - must be the run's first command: standard output holds the " +
                         std::string(state.output.csvStream ? "scan" : "results") + " of line " +
                         std::to_string(state.output.firstLine) + " (run the scan as a kdusb command of its own)");
    if (state.output.firstLine == 0) {  // after a scan --out -, results go to stderr
        state.output.firstLine = line.number;
        state.output.csvStream = streams;
    }
    if (const auto rate = command.setsRate()) state.rate = rate;
    return checked;
}

// The lines of a run file, each as soon as it has arrived (standard input),
// or all of them checked before the first runs (a file).
class RunLines {
public:
    RunLines(std::istream &in, const ConnectOptions &connect, const RunCommandTable &commands)
        : reader_(in), commands_(commands), state_{connect.rate, {}}
    {
    }

    // Reads and checks every line now; next() then gives them one by one.
    void checkAll()
    {
        while (std::optional<CheckedLine> line = read()) checked_.push_back(std::move(*line));
        checkedAll_ = true;
    }

    // The next line, checked; nullopt at the end. Throws UsageError.
    std::optional<CheckedLine> next()
    {
        if (!checkedAll_) return read();
        if (at_ == checked_.size()) return std::nullopt;
        number_ = checked_[at_].number;
        return std::move(checked_[at_++]);
    }
    std::size_t lineNumber() const { return checkedAll_ ? number_ : reader_.lineNumber(); }

private:
    std::optional<CheckedLine> read()
    {
        const std::optional<RunLine> line = reader_.next();
        if (!line) return std::nullopt;
        return checkLine(*line, commands_, state_);
    }

    RunLineReader reader_;
    const RunCommandTable &commands_;
    RunState state_;
    std::vector<CheckedLine> checked_;
    bool checkedAll_ = false;
    std::size_t at_ = 0, number_ = 0;
};

}  // namespace

int runFile(const std::string &path, const ConnectOptions &connect, const RunCommandTable &commands)
{
    std::ifstream file;
    std::istream *in = &std::cin;
    if (path != "-") {
        file.open(path);
        if (!file) throw Failure("cannot read " + path + ": " + std::strerror(errno));
        in = &file;
    }
    const std::string name = path == "-" ? "standard input" : path;
    RunLines lines(*in, connect, commands);
    const auto where = [&] { return name + " line " + std::to_string(lines.lineNumber()) + ": "; };
    // A file is checked whole first: a bad line is refused before any line runs.
    if (path != "-") {
        const int status = guarded(where, [&] {
            lines.checkAll();
            return kExitSuccess;
        });
        if (status != kExitSuccess) return status;
    }
    Session session(connect);
    for (;;) {
        bool ended = false, ran = false;
        const int status = guarded(where, [&] {
            std::optional<CheckedLine> line = lines.next();  // from standard input, as soon as it has arrived
            ended = !line;
            if (!line) return kExitSuccess;
            const int lineStatus = line->command->act(session, connect);
            ran = true;
            return lineStatus;
        });
        std::fflush(results());  // each line's result shows before the next line is read
        if (ended) return kExitSuccess;
        if (status != kExitSuccess) {
            if (ran) std::fprintf(stderr, "kdusb: %sstopped (status %d)\n", where().c_str(), status);
            return status;
        }
    }
}

}  // namespace kdusb

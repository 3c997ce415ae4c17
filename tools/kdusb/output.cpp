// SPDX-License-Identifier: MIT
#include "output.h"

#include <unistd.h>

namespace kdusb {

namespace {
// Null until separateResults() succeeds; results() and originalStdout() then fall back to stdout.
std::FILE *g_results = nullptr;
std::FILE *g_original = nullptr;
}  // namespace

void separateResults()
{
    // Text already buffered must leave through the old descriptor before it is redirected.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    if (saved < 0) return;  // keep the plain stdout
    g_original = fdopen(saved, "w");
    if (!g_original) {
        close(saved);
        return;
    }
    // Only after the copy is open: a failure above leaves standard output as it was.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // diagnostics interleave with the other errors
    g_results = g_original;
}

std::FILE *results()
{
    return g_results ? g_results : stdout;
}

void resultsToStandardError()
{
    std::fflush(results());
    g_results = stderr;
}

std::FILE *originalStdout()
{
    return g_original ? g_original : stdout;
}

}  // namespace kdusb

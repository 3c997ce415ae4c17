// SPDX-License-Identifier: MIT
// Where kdusb's results go. The library prints its diagnostics on standard
// output; kdusb keeps standard output for results alone by moving its own
// descriptor aside and pointing descriptor 1 at standard error.
#pragma once

#include <cstdio>

namespace kdusb {

// Call once, first thing in main: from then on results() is the original
// standard output and anything else printed there lands on standard error.
void separateResults();

// The results: the original standard output (stdout until separateResults()).
std::FILE *results();

// Sends results to standard error from now on (`scan --out -` puts the data
// on standard output and its summary on standard error).
void resultsToStandardError();

// The original standard output, whatever results() points at now.
std::FILE *originalStdout();

}  // namespace kdusb

// SPDX-License-Identifier: MIT
// The texts of a stream trigger, as kdusb's --trigger takes them and the
// files record them: chN>V, chN<V, chN rises V, chN falls V, chN crosses V
// (volts), digin and digin:MASK (a change of the digital inputs before the
// scan). The Python package parses the same texts (kdusb/trigger.py).
#pragma once

#include <KD_USB2.h>

#include <cstdint>
#include <string>

namespace kdhost {

inline constexpr const char *kTriggerForms =
    "chN>V, chN<V, chN rises V, chN falls V, chN crosses V, digin or digin:MASK";

// The trigger's kind, channel, level and mask; the counts are left 0. Throws
// UsageError naming `option` and the forms.
KD_StreamTrigger parseTrigger(const std::string &text, const std::string &option = "--trigger");

// The text of a trigger's kind, channel, level and mask, as parseTrigger takes it.
std::string triggerText(const KD_StreamTrigger &trigger);

// Samples, all channels together: a count, or seconds at `rate` ("0.1s").
// Throws UsageError naming `option`.
uint64_t parseTriggerSamples(const std::string &text, const std::string &option, double rate);

}  // namespace kdhost

// SPDX-License-Identifier: MIT
#include "trigger_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <regex>

#include "failure.h"

namespace kdhost {

namespace {

// Groups: 1 the channel digits, 2 the sign or 3 the word, 4 the level. Spaces are optional around
// > and < but required around a word, so "ch3>1.5" and "ch3 rises 1.5" both match.
const std::regex
    kAnalog(R"(^\s*ch(\d+)\s*(?:(>|<)\s*|\s+(rises|falls|crosses)\s+)([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*$)");
const std::regex kDigital(R"(^\s*digin(?::(0[xX][0-9a-fA-F]+|0[bB][01]+|\d+))?\s*$)");

UsageError refused(const std::string &option, const std::string &text, const std::string &why)
{
    return UsageError(option + " '" + text + "' " + why);
}

}  // namespace

// Tries the analog form, then the digital one. A text that fits a form but holds a bad value is
// refused with that value's reason, not with the list of forms.
KD_StreamTrigger parseTrigger(const std::string &text, const std::string &option)
{
    KD_StreamTrigger t{};
    std::smatch m;
    if (std::regex_match(text, m, kAnalog)) {
        // At most two digits reach std::stoi, so it cannot overflow.
        if (m[1].length() > 2) throw refused(option, text, "names no channel (0 to 10)");
        t.iChannel = std::stoi(m[1]);
        const std::string how = m[2].matched ? m[2].str() : m[3].str();
        t.iKind = how == ">"       ? KD_TRIGGER_ABOVE
                  : how == "<"     ? KD_TRIGGER_BELOW
                  : how == "rises" ? KD_TRIGGER_RISING
                  : how == "falls" ? KD_TRIGGER_FALLING
                                   : KD_TRIGGER_CROSSING;
        t.dblLevel = std::strtod(m[4].str().c_str(), nullptr);
        // The pattern takes any exponent, so a level such as 1e999 matches and strtod turns it
        // into infinity.
        if (!std::isfinite(t.dblLevel)) throw refused(option, text, "needs a finite level in volts");
        return t;
    }
    if (std::regex_match(text, m, kDigital)) {
        t.iKind = KD_TRIGGER_DIGITAL;
        const std::string mask = m[1].matched ? m[1].str() : "0xf";
        const bool binary = mask.size() > 2 && (mask[1] == 'b' || mask[1] == 'B');
        // The 0b prefix is cut off and base 2 given; otherwise base 0 reads 0x as hexadecimal and
        // a leading 0 as octal, so "010" is 8.
        const unsigned long value = std::stoul(binary ? mask.substr(2) : mask, nullptr, binary ? 2 : 0);
        if (value < 1 || value > 0x0F)
            throw refused(option, text, "needs a mask of some of the four inputs (1 to 0xf)");
        t.bMask = static_cast<uint8_t>(value);
        return t;
    }
    throw refused(option, text, std::string("is none of ") + kTriggerForms);
}

std::string triggerText(const KD_StreamTrigger &t)
{
    if (t.iKind == KD_TRIGGER_DIGITAL) {
        // Plain "digin" parses back as mask 0x0F, so a zero mask returns from a round trip as
        // 0x0F.
        if (t.bMask == 0 || t.bMask == 0x0F) return "digin";
        char text[16];
        std::snprintf(text, sizeof text, "digin:0x%x", static_cast<unsigned>(t.bMask));
        return text;
    }
    // The shortest text that reads back as the same level.
    char number[32];
    const auto end = std::to_chars(number, number + sizeof number, t.dblLevel).ptr;
    // to_chars writes no terminating null, so the string is built from the end pointer.
    const std::string level(number, end);
    const std::string channel = "ch" + std::to_string(t.iChannel);
    switch (t.iKind) {
    case KD_TRIGGER_ABOVE: return channel + ">" + level;
    case KD_TRIGGER_BELOW: return channel + "<" + level;
    case KD_TRIGGER_RISING: return channel + " rises " + level;
    case KD_TRIGGER_FALLING: return channel + " falls " + level;
    case KD_TRIGGER_CROSSING: return channel + " crosses " + level;
    default: return "";
    }
}

uint64_t parseTriggerSamples(const std::string &text, const std::string &option, double rate)
{
    static const std::regex seconds(R"(^(\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?s$)");
    // Nineteen digits stay below 2^64, so stoull cannot overflow before the 2^62 test.
    static const std::regex count(R"(^\d{1,19}$)");
    if (std::regex_match(text, seconds)) {
        const double s = std::strtod(text.c_str(), nullptr);
        if (!(s >= 0 && s <= 1e9)) throw refused(option, text, "is outside 0 to 1e9 seconds");
        // Rounds up to whole samples. The 1e-9 absorbs floating-point excess: 0.07 s at 100 per
        // second multiplies to slightly over 7 and would otherwise become 8.
        return static_cast<uint64_t>(std::ceil(s * rate - 1e-9));
    }
    if (std::regex_match(text, count)) {
        const unsigned long long n = std::stoull(text);
        if (n > (1ull << 62)) throw refused(option, text, "is more than 2^62 samples");
        return n;
    }
    throw refused(option, text, "is neither samples nor seconds (such as 200 or 0.1s)");
}

}  // namespace kdhost

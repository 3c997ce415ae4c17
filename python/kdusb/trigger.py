# SPDX-License-Identifier: MIT
"""Stream triggers: captures around a level, an edge or a change of the
digital inputs, taken by the library as the samples arrive (the device has no
trigger of its own)::

    with device.stream(channels=2, trigger="ch0 rises 1.0", pretrigger="0.01s",
                       posttrigger="0.04s", captures=3, seconds=30) as s:
        for capture in s:                   # a Block per capture
            print(capture.capture, capture.trigger_sample, capture.to_dataframe())

The texts are kdusb's ``--trigger``: ``chN>V`` and ``chN<V`` (a level),
``chN rises V``, ``chN falls V`` and ``chN crosses V`` (an edge), ``digin``
(any of the four digital inputs changes before the scan starts) and
``digin:MASK`` (one of those inputs). N is the channel's place in the scan
group, V volts.
"""
from __future__ import annotations

import math
import numbers
import re
from dataclasses import dataclass
from decimal import Decimal
from typing import Optional, Union

from . import _binding as B

ABOVE, BELOW, RISING, FALLING, CROSSING, DIGITAL = 1, 2, 3, 4, 5, 6
_KINDS = {">": ABOVE, "<": BELOW, "rises": RISING, "falls": FALLING, "crosses": CROSSING}
_NAMES = {ABOVE: "above", BELOW: "below", RISING: "rises", FALLING: "falls", CROSSING: "crosses", DIGITAL: "digin"}
GRAMMAR = "chN>V, chN<V, chN rises V, chN falls V, chN crosses V, digin or digin:MASK"
_NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"
_ANALOG = re.compile(rf"^\s*ch(\d+)\s*(?:(>|<)\s*|\s+(rises|falls|crosses)\s+)({_NUMBER})\s*$")
_DIGITAL = re.compile(r"^\s*digin(?::(0[xX][0-9a-fA-F]+|0[bB][01]+|\d+))?\s*$")


@dataclass(frozen=True)
class Trigger:
    """A trigger as kdusb's --trigger text gives it (Trigger.parse): its kind, the channel watched, the level in volts, and
    for a digital trigger the inputs watched."""

    kind: int            #: ABOVE, BELOW, RISING, FALLING, CROSSING or DIGITAL
    channel: int = 0     #: the channel's place in the scan group
    level: float = 0.0   #: volts
    mask: int = 0x0F     #: DIGITAL: the inputs watched

    @staticmethod
    def parse(text: str) -> "Trigger":
        """The trigger of a --trigger text; ValueError names the forms for any other."""
        if not isinstance(text, str):
            raise TypeError(f"a trigger is a text ({GRAMMAR}), not {type(text).__name__}")
        found = _ANALOG.match(text)
        if found:
            channel, sign, word, level = found.groups()
            value = float(level)
            if not math.isfinite(value):
                raise ValueError(f"trigger {text!r}: the level must be a finite number of volts")
            return Trigger(_KINDS[sign or word], int(channel), value)
        found = _DIGITAL.match(text)
        if found:
            mask = int(found.group(1), 0) if found.group(1) else 0x0F
            if not 1 <= mask <= 0x0F:
                raise ValueError(f"trigger {text!r}: the mask must pick some of the four inputs (1 to 0xf)")
            return Trigger(DIGITAL, 0, 0.0, mask)
        raise ValueError(f"trigger {text!r} is none of {GRAMMAR}")

    @property
    def digital(self) -> bool:
        """It waits for the digital inputs before the scan starts."""
        return self.kind == DIGITAL

    def __str__(self) -> str:
        """The trigger's text as kdusb writes it into its files: the level in the shortest digits that read
        back as the same volts."""
        if self.kind == DIGITAL:
            return "digin" if self.mask in (0, 0x0F) else f"digin:0x{self.mask:x}"
        level = shortest(self.level)
        if self.kind in (ABOVE, BELOW):
            return f"ch{self.channel}{'>' if self.kind == ABOVE else '<'}{level}"
        return f"ch{self.channel} {_NAMES[self.kind]} {level}"


def shortest(value: float) -> str:
    """A number's shortest text that reads back as the same float, as C++'s std::to_chars writes it: the
    fewest digits, then fixed notation (1, 0.001, 250) unless scientific (1e-05, 1e+22) is shorter."""
    if value == 0:
        return "-0" if math.copysign(1.0, value) < 0 else "0"
    if not math.isfinite(value):
        return repr(value)  # inf, -inf, nan: no level the library takes
    sign = "-" if value < 0 else ""
    found = Decimal(repr(abs(value))).normalize().as_tuple()
    text = "".join(map(str, found.digits))
    power = int(found.exponent)  # the value is text x 10**power
    point = len(text) + power    # where the decimal point falls in text
    if power >= 0:
        fixed = text + "0" * power
    elif point > 0:
        fixed = f"{text[:point]}.{text[point:]}"
    else:
        fixed = "0." + "0" * -point + text
    scale = point - 1
    scientific = text[0] + (f".{text[1:]}" if len(text) > 1 else "") + f"e{'+' if scale >= 0 else '-'}{abs(scale):02d}"
    return sign + (fixed if len(fixed) <= len(scientific) else scientific)


def samples_of(name: str, value: Union[int, str, None], rate: float, default: int = 0) -> int:
    """Samples, all channels together, of a count (an int, or its text) or of seconds ("0.1s") at `rate`."""
    if value is None:
        return default
    if isinstance(value, bool) or not isinstance(value, (numbers.Integral, str)):
        raise TypeError(f"{name} is a count of samples or a text of seconds such as '0.1s', not {value!r}")
    if isinstance(value, str):
        text = value.strip()
        if text.endswith("s"):
            try:
                seconds = float(text[:-1])
            except ValueError:
                seconds = math.nan
            if not math.isfinite(seconds) or seconds < 0:
                raise ValueError(f"{name} {value!r} is not a number of seconds, 0 or more")
            return int(math.ceil(seconds * rate - 1e-9))
        if not text.isdigit():
            raise ValueError(f"{name} {value!r} is neither samples nor seconds (such as 200 or '0.1s')")
        value = int(text)
    count = int(value)
    if count < 0 or count > 1 << 62:
        raise ValueError(f"{name} {count} is outside 0 to 2**62 samples")
    return count


@dataclass(frozen=True)
class TriggerPlan:
    """A stream's trigger with its counts, as the library gets it."""

    trigger: Trigger
    hysteresis: float  #: volts
    pretrigger: int    #: samples before the trigger's group, all channels together
    posttrigger: int   #: samples from the trigger's group on
    captures: int      #: captures to take; 0: until stopped

    def record(self) -> B.KD_StreamTrigger:
        """The library's record."""
        t = self.trigger
        return B.KD_StreamTrigger(iKind=t.kind, iChannel=t.channel, dblLevel=t.level, dblHysteresis=self.hysteresis,
                                  ulPreSamples=self.pretrigger, ulPostSamples=self.posttrigger,
                                  uiCaptures=self.captures, bMask=t.mask if t.digital else 0)


def plan_trigger(trigger: Union[str, Trigger, None], channels: int, rate: float, hysteresis: float,
                 pretrigger: Union[int, str, None], posttrigger: Union[int, str, None],
                 captures: int) -> Optional[TriggerPlan]:
    """Checks a stream's trigger arguments (ValueError, TypeError); None without a trigger."""
    if trigger is None:
        return None
    t = trigger if isinstance(trigger, Trigger) else Trigger.parse(trigger)
    if not t.digital and not 0 <= t.channel < channels:
        raise ValueError(f"trigger {t}: channel {t.channel} is not one of the {channels} channels")
    if isinstance(hysteresis, bool) or not isinstance(hysteresis, numbers.Real) or not 0 <= hysteresis < math.inf:
        raise ValueError(f"hysteresis must be 0 V or more, not {hysteresis!r}")
    if isinstance(captures, bool) or not isinstance(captures, numbers.Integral) or not 0 <= captures < 1 << 32:
        raise ValueError(f"captures must be a count, 0 (until stopped) or more, not {captures!r}")
    pre = samples_of("pretrigger", pretrigger, rate)
    # By default a capture runs a tenth of a second from its trigger.
    post = samples_of("posttrigger", posttrigger, rate, max(channels, int(math.ceil(rate * 0.1))))
    if t.digital and pre:
        raise ValueError("a digital trigger has no pre-trigger samples: the scan starts at it")
    if t.digital and captures > 1:
        raise ValueError(f"a digital trigger takes one capture, not {captures}")
    return TriggerPlan(t, float(hysteresis), pre, post, int(captures))

# SPDX-License-Identifier: MIT
"""Packets per scan read, and the host ring's size (the same rule as the C++ host layer).

A read's 8000 ms time-out starts when it is submitted and the device fills
the ten reads of the ring one after another, so the tenth completes only after
ten fill times. The rule: about 10 ms of data per read, 1 to 255 packets, and
ten fill times under 4 s (10 x packets x samples per packet / rate < 4). A
packet holds 10 three-byte samples or 7.5 tagged ones. The numbers come from
the build (kdusb/_layout.py), so they cannot drift from the C++ side.
"""
from __future__ import annotations

import math
from typing import Optional

from ._library import generated

_layout = generated("_layout")

DEVICE_CLOCK_HZ: float = _layout.DEVICE_CLOCK_HZ
MIN_RATE_HZ: float = _layout.MIN_RATE_HZ
MAX_RATE_HZ: float = _layout.MAX_RATE_HZ
MAX_PACKETS_PER_READ: int = _layout.MAX_PACKETS_PER_READ
_READ_SLOTS: int = _layout.READ_SLOTS
_RING_FILL_BOUND_S: float = _layout.RING_FILL_BOUND_S
_TARGET_READ_S: float = _layout.TARGET_READ_S


def samples_per_packet(tagged: bool) -> float:
    """Samples in one 32-byte packet: 10 three-byte samples, or 7.5 tagged ones."""
    return float(_layout.TAGGED_SAMPLES_PER_PACKET if tagged else _layout.SAMPLES_PER_PACKET)


def max_packets_per_read(rate: float, tagged: bool) -> int:
    """The largest packet count allowed at `rate` (conversions per second)."""
    limit = _RING_FILL_BOUND_S * rate / (_READ_SLOTS * samples_per_packet(tagged))
    return min(max(math.ceil(limit) - 1, 1), MAX_PACKETS_PER_READ)


def derive_packets_per_read(rate: float, tagged: bool) -> int:
    """The count chosen when the user sets none: about 10 ms of data per read."""
    wanted = _round_half_away(rate * _TARGET_READ_S / samples_per_packet(tagged))
    return min(max(wanted, 1), max_packets_per_read(rate, tagged))


def refuse_packets_per_read(packets: int, rate: float, tagged: bool) -> Optional[str]:
    """None when `packets` is allowed at `rate`, else the reason."""
    if not 1 <= packets <= MAX_PACKETS_PER_READ:
        return f"packets_per_read {packets} is outside 1 to {MAX_PACKETS_PER_READ}"
    if packets <= max_packets_per_read(rate, tagged):
        return None
    held = _READ_SLOTS * packets * samples_per_packet(tagged) / rate
    return (f"packets_per_read {packets} is too many at {rate:g} Hz: the ten reads would hold {held:.2f} s of "
            f"data, and must hold less than {_RING_FILL_BOUND_S:g} s to finish within the 8 s read time-out "
            f"(at most {max_packets_per_read(rate, tagged)} here)")


def default_ring_samples(rate: float) -> int:
    """The host ring when the caller gives none: a few seconds of data, with a floor."""
    return max(math.ceil(rate * float(_layout.RING_SECONDS)), int(_layout.MIN_RING_SAMPLES))


def _round_half_away(x: float) -> int:
    # C's lround, which the C++ side uses: Python's round() would round 2.5 to 2.
    return int(math.floor(x + 0.5)) if x >= 0 else -int(math.floor(-x + 0.5))

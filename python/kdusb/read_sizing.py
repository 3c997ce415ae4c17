# SPDX-License-Identifier: MIT
"""Packets per scan read, and the host ring's size.

A read's 8000 ms time-out starts when it is submitted and the device fills
the ten reads of the ring one after another, so the tenth completes only after
ten fill times. The rule: about 10 ms of data per read, 1 to 255 packets, and
ten fill times under 4 s (10 x packets x samples per packet / rate < 4). A
packet holds 10 three-byte samples or 7.5 tagged ones.
"""
import math

DEVICE_CLOCK_HZ = 307200.0
MIN_RATE_HZ = DEVICE_CLOCK_HZ / 8192  # 13-bit divider: 37.5 Hz
MAX_RATE_HZ = DEVICE_CLOCK_HZ
MAX_PACKETS_PER_READ = 255
_RING_SLOTS = 10
_RING_FILL_BOUND_S = 4.0


def samples_per_packet(tagged):
    return 7.5 if tagged else 10.0


def max_packets_per_read(rate, tagged):
    """The largest packet count allowed at `rate` (conversions per second)."""
    limit = _RING_FILL_BOUND_S * rate / (_RING_SLOTS * samples_per_packet(tagged))
    return min(max(math.ceil(limit) - 1, 1), MAX_PACKETS_PER_READ)


def derive_packets_per_read(rate, tagged):
    """The count chosen when the user sets none: about 10 ms of data per read."""
    wanted = round(rate * 0.010 / samples_per_packet(tagged))
    return min(max(wanted, 1), max_packets_per_read(rate, tagged))


def refuse_packets_per_read(packets, rate, tagged):
    """None when `packets` is allowed at `rate`, else the reason."""
    if not 1 <= packets <= MAX_PACKETS_PER_READ:
        return f"packets_per_read {packets} is outside 1 to {MAX_PACKETS_PER_READ}"
    if packets <= max_packets_per_read(rate, tagged):
        return None
    held = _RING_SLOTS * packets * samples_per_packet(tagged) / rate
    return (f"packets_per_read {packets} is too many at {rate:g} Hz: the ten reads would hold {held:.2f} s of "
            f"data, and must hold less than {_RING_FILL_BOUND_S:g} s to finish within the 8 s read time-out "
            f"(at most {max_packets_per_read(rate, tagged)} here)")


def default_ring_samples(rate):
    """4 s of data, at least 64 Ki samples."""
    return max(math.ceil(rate * 4.0), 65536)

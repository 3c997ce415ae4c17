# SPDX-License-Identifier: MIT
"""Device.scan(): a stream collected into arrays, with progress callbacks, a
stop callback and Ctrl-C served while it runs, and a ScanResult at its end."""
from __future__ import annotations

import signal
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass
from types import FrameType
from typing import Callable, Iterator, List, Optional, Tuple

import numpy as np

from ._activity import Port
from .ends import ScanEnd
from .scan_result import Capture, Int32Array, ScanPlan, ScanResult, UInt8Array
from .stream import Block, Stream, _StartRefused, default_block, volts
from .trigger import TriggerPlan

_PROGRESS_S = 0.2


@dataclass(frozen=True)
class ScanProgress:
    """What a progress callback gets, a few times a second."""

    samples: int    #: taken so far
    seconds: float  #: since the start
    waiting: int    #: in the ring, not yet taken
    ring: int       #: the ring's size


ProgressCallback = Callable[[ScanProgress], object]
StopCallback = Callable[[], bool]


@contextmanager
def _ctrl_c_as_flag(flag: threading.Event) -> Iterator[None]:
    """In the main thread, Ctrl-C sets `flag` instead of raising somewhere in
    the middle of taking samples (which could take a run twice or lose it)."""
    if threading.current_thread() is not threading.main_thread() \
            or signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        yield  # a KeyboardInterrupt, if any, is then handled where it lands
        return

    def handler(signum: int, frame: Optional[FrameType]) -> None:
        flag.set()

    signal.signal(signal.SIGINT, handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def collect(port: Port, plan: ScanPlan, progress: Optional[ProgressCallback],
            stop: Optional[StopCallback], trigger: Optional[TriggerPlan] = None) -> Tuple[ScanResult, bool]:
    """Runs `plan` as a stream and collects it; returns the result, and whether Ctrl-C came."""
    ctrl_c = threading.Event()
    blocks: List[Block] = []
    stream = Stream(port, plan, default_block(plan.rate, plan.channels), trigger)
    start = time.monotonic()
    next_progress = start
    stop_sent = False

    def poll() -> None:
        nonlocal next_progress, stop_sent
        if not stop_sent and ctrl_c.is_set():
            stop_sent = True
            stream._interrupt()
        elif not stop_sent and stop is not None and stop():
            stop_sent = True
            stream.stop()
        now = time.monotonic()
        if progress is not None and now >= next_progress and not stop_sent:
            progress(ScanProgress(stream.samples, now - start, stream.waiting, plan.ring_samples))
            next_progress = now + _PROGRESS_S

    with _ctrl_c_as_flag(ctrl_c):
        try:
            stream.start()
        except _StartRefused:
            return _result(plan, [], [], ScanEnd.START_REFUSED, False), False
        try:
            poll()
            while (block := _uninterrupted(stream, poll, ctrl_c)) is not None:
                blocks.append(block)
        finally:
            stream.close()  # a callback's failure, too, ends the stream cleanly first

    # The stream's own end: the same for the same event in both forms.
    end = stream.end or ScanEnd.START_REFUSED
    raws = [b.raw for b in blocks]
    tags = [b.tags for b in blocks if b.tags is not None]
    result = _result(plan, raws, tags, end, stream.device_confirmed_end, trigger is not None)
    if trigger is not None:
        result.captures = _captures(blocks, plan.channels)
    return result, ctrl_c.is_set()


def _captures(blocks: List[Block], channels: int) -> Tuple[Capture, ...]:
    """Where each capture lies in the collected samples, from its blocks."""
    found: List[Capture] = []
    at = 0
    for b in blocks:
        n = b.groups * channels
        if b.capture_offset == 0 or not found:
            first = b.first_sample - (b.capture_offset or 0)
            found.append(Capture(int(b.capture or 0), at, first, int(b.trigger_sample or 0), int(b.pretrigger or 0), n))
        else:
            last = found[-1]
            found[-1] = Capture(last.number, last.start, last.first_sample, last.trigger_sample, last.pretrigger,
                                last.samples + n)
        at += n
    return tuple(found)


def _uninterrupted(stream: Stream, poll: Callable[[], None], ctrl_c: threading.Event) -> Optional[Block]:
    """The next block; a KeyboardInterrupt raised elsewhere (another handler, a
    callback) asks the stream to stop instead of losing what came."""
    while True:
        try:
            return stream._next(poll)
        except KeyboardInterrupt:
            ctrl_c.set()


def _result(plan: ScanPlan, raws: List[Int32Array], tags: List[UInt8Array], end: ScanEnd,
            confirmed: bool, triggered: bool = False) -> ScanResult:
    # A triggered scan's count is the device's stream, not the captures'.
    most = None if triggered else plan.samples
    raw = np.concatenate(raws).reshape(-1)[:most] if raws else np.zeros(0, dtype=np.int32)
    if plan.tagged:
        tag = np.concatenate(tags).reshape(-1)[:len(raw)] if tags else np.zeros(0, dtype=np.uint8)
    else:
        tag = (np.arange(len(raw)) % plan.channels).astype(np.uint8)
    return ScanResult(raw=raw, volts=volts(raw), tags=tag, rate=plan.rate, channels=plan.channels, end=end,
                      device_confirmed_end=confirmed, interrupted=len(raw) < plan.samples, plan=plan)
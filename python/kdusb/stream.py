# SPDX-License-Identifier: MIT
"""Streams: a scan that the library runs on a thread of its own, read in blocks
of whole scan groups as they arrive, for as long as it runs.

    with device.stream(channels=4) as s:
        for block in s:                 # Block: raw, volts, tags, first_sample, time
            process(block.volts)        # shape (groups, 4)
            if enough: s.stop()         # or break; Ctrl-C also ends it cleanly

Device.stream() opens one; Device.scan() is a stream collected into arrays
(ScanResult). Memory stays bounded: the library's ring and one block.
"""
from __future__ import annotations

import ctypes as C
import signal
import threading
import time
import weakref
from contextlib import contextmanager
from dataclasses import dataclass
from enum import Enum
from types import FrameType, TracebackType
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, Optional, Tuple, Type

import numpy as np
import numpy.typing as npt

from . import _binding as B
from ._activity import activity
from ._library import generated
from .errors import KdusbError, ScanInterrupted

if TYPE_CHECKING:
    import os

    import pandas
    import xarray

    from .recorder import Recorder

_layout = generated("_layout")

ZERO_VOLTS_CODE: int = _layout.ZERO_VOLTS_CODE
VOLTS_PER_COUNT: float = _layout.VOLTS_PER_COUNT
_READ_WAIT_MS = 100  # a read's longest wait: Ctrl-C and the callbacks are served at least this often
_PROGRESS_S = 0.2

Int32Array = npt.NDArray[np.int32]
UInt8Array = npt.NDArray[np.uint8]
FloatArray = npt.NDArray[np.float64]


def volts(raw: npt.ArrayLike) -> FloatArray:
    """Volts of raw 24-bit codes (numpy arrays or numbers)."""
    return (np.asarray(raw, dtype=np.float64) - ZERO_VOLTS_CODE) * VOLTS_PER_COUNT


class ScanEnd(str, Enum):
    """How a scan or a stream ended. Equal to its text (ScanEnd.SAMPLE_COUNT ==
    "sample_count"), the library's name for it (KD_ScanEndName) and the one
    that kdusb writes at the end of its files; INTERRUPTED, for Ctrl-C, is
    kdusb's too. Device.scan() and Device.stream() give the same end for the
    same event."""

    REQUESTED = "requested"              #: the host stopped it: stop(), leaving the loop, scan()'s stop callback
    SAMPLE_COUNT = "sample_count"        #: the samples asked for arrived (samples= or seconds=)
    TIME_LIMIT = "time_limit"            #: the library's time limit passed
    INTERRUPTED = "interrupted"          #: Ctrl-C (ScanInterrupted); the samples until then are kept
    LOCAL_OVERFLOW = "local_overflow"    #: the host did not take the samples in time: the library's ring overflowed
    DEVICE_OVERFLOW = "device_overflow"  #: the device's buffer overflowed
    READ_TIME_LIMIT = "read_time_limit"  #: a read took longer than the read-time limit
    USB_ERROR = "usb_error"              #: a read failed or timed out
    DEVICE_GONE = "device_gone"          #: the device was unplugged, also during the end-scan exchange
    START_REFUSED = "start_refused"      #: the library refused the settings, or the scan start command failed
    UNCONFIRMED_END = "unconfirmed_end"  #: the device echoed neither end-scan command: it may still be streaming

    def __str__(self) -> str:
        return self.value

    @property
    def description(self) -> str:
        """The end in words."""
        return _END_TEXT[self]

    @property
    def as_asked(self) -> bool:
        """The end was one the host asked for, the data up to it are whole, and the device has stopped."""
        return self in (ScanEnd.REQUESTED, ScanEnd.INTERRUPTED, ScanEnd.SAMPLE_COUNT, ScanEnd.TIME_LIMIT)


# The sentences kdusb's summary gives, less whether the device confirmed the end.
_END_TEXT = {
    ScanEnd.REQUESTED: "stopped on request",
    ScanEnd.SAMPLE_COUNT: "the samples asked for arrived",
    ScanEnd.TIME_LIMIT: "the time limit passed",
    ScanEnd.INTERRUPTED: "stopped by Ctrl-C",
    ScanEnd.LOCAL_OVERFLOW: "the host's buffer overflowed (the host did not take the samples in time)",
    ScanEnd.DEVICE_OVERFLOW: "the device's buffer overflowed (the reads did not keep pace with the device)",
    ScanEnd.READ_TIME_LIMIT: "a read took longer than the read-time limit",
    ScanEnd.USB_ERROR: "a USB read failed or timed out",
    ScanEnd.DEVICE_GONE: "the device was disconnected",
    ScanEnd.START_REFUSED: "the library refused the settings, or the scan start command failed",
    ScanEnd.UNCONFIRMED_END: "the device did not confirm the end (it echoed neither end-scan command) and may "
                             "still be streaming",
}


def _library_ends() -> Dict[int, ScanEnd]:
    """The library's KD_ScanEnd values, by the names KD_ScanEndName gives them (the package's own)."""
    ends: Dict[int, ScanEnd] = {}
    for value in range(1, 64):
        name = B.KD_ScanEndName(value).decode()
        if name == "unknown":
            break
        ends[value] = ScanEnd(name)
    return ends


def end_error(what: str, number: int, end: ScanEnd, result: Optional["ScanResult"] = None) -> KdusbError:
    """The KdusbError of an end that was not asked for, the same for a scan and a stream."""
    if end is ScanEnd.UNCONFIRMED_END:
        message = (f"the {what} of device {number} did not end cleanly: {end.description}; the next open of the "
                   "device quiets it first, and if that fails too, unplug it or power it off")
    else:
        message = f"the {what} of device {number} ended early: {end.description}"
    return KdusbError(message, int(B.iRetCode.value) if end is ScanEnd.START_REFUSED else 0, result, end)


_FROM_LIBRARY = _library_ends()


@dataclass(frozen=True)
class ScanPlan:
    """A scan's settings, checked, as Device.plan_scan() gives them and ScanResult.plan keeps them."""

    rate: float            #: the device's rate in Hz, all channels together
    channels: int          #: channels 0 .. channels-1, in turn
    tagged: bool           #: the device tags each sample with its channel
    samples: int           #: samples to take, all channels together; 0 for a stream until stopped
    packets_per_read: int  #: 32-byte packets per USB read
    ring_samples: int      #: the ring the library fills and the host empties
    scan_code: int         #: the scan command the device gets


@dataclass(frozen=True)
class ScanProgress:
    """What a progress callback gets, a few times a second."""

    samples: int    #: taken so far
    seconds: float  #: since the start
    waiting: int    #: in the ring, not yet taken
    ring: int       #: the ring's size


class Block:
    """Whole scan groups of a stream, in order: one row per group, one column per channel."""

    __slots__ = ("raw", "tags", "first_sample", "time", "rate", "_volts")

    def __init__(self, raw: Int32Array, tags: Optional[UInt8Array], first_sample: int, time: float,
                 rate: float = 0.0) -> None:
        self.raw: Int32Array = raw                #: raw 24-bit codes, shape (groups, channels)
        self.tags: Optional[UInt8Array] = tags    #: the device's channel tags (tagged streams), else None
        self.first_sample: int = first_sample    #: index of its first sample in the stream, all channels counted
        self.time: float = time                  #: seconds from the stream's first sample to this block's first
        self.rate: float = rate                  #: the stream's rate in Hz, all channels together (0: not given)
        self._volts: Optional[FloatArray] = None

    @property
    def volts(self) -> FloatArray:
        """The same in volts, shape (groups, channels); computed once, when first asked for."""
        if self._volts is None:
            self._volts = volts(self.raw)
        return self._volts

    @property
    def groups(self) -> int:
        """Scan groups in the block: its rows."""
        return int(self.raw.shape[0])

    @property
    def channels(self) -> int:
        """Channels of each group: its columns."""
        return int(self.raw.shape[1])

    def __repr__(self) -> str:
        return f"Block({self.groups} groups of {self.channels} from sample {self.first_sample}, t={self.time:.6f} s)"

    def to_dataframe(self, raw: bool = False) -> "pandas.DataFrame":
        """The block as a pandas DataFrame: a row per group indexed by its time (s), a column per channel."""
        from .recording import from_block

        return from_block(self).to_dataframe(raw)

    def to_xarray(self) -> "xarray.Dataset":
        """The block as an xarray Dataset over time (s) and channel (Recording.to_xarray())."""
        from .recording import from_block

        return from_block(self).to_xarray()


class _StartRefused(KdusbError):
    """The library refused the stream's start, or its start command failed."""

    __module__ = "kdusb"


def default_block(rate: float, channels: int) -> int:
    """Scan groups per block when none is asked for: about a tenth of a second of data."""
    return max(1, round(rate * 0.1 / channels))


def _status() -> B.StreamStatusRecord:
    status = B.StreamStatusRecord()
    B.KD_StreamStatus(C.byref(status))
    return status


class Stream:
    """A stream of one device, as Device.stream() gives it. Use it in a `with`
    block and iterate over it for its blocks; the iteration ends when the
    stream does. An end that the host did not ask for (an overflow, a USB
    error, an end the device did not confirm...) raises KdusbError, with the
    end in its `end`, once the blocks before it have been given. Ctrl-C in the
    `with` block ends the stream cleanly and raises ScanInterrupted.

    While it is open, every other operation on the device raises
    ScanRunningError. stop() may be called from any thread."""

    def __init__(self, number: int, plan: ScanPlan, block: int) -> None:
        self.number = number  #: the device's number
        self.plan = plan      #: the settings it runs with
        self.block = block    #: scan groups per block (the last may have fewer)
        # The longest sleep between reads: a quarter of the ring's time, at most the reads' own wait.
        self._longest_nap = min(plan.ring_samples / plan.rate / 4, _READ_WAIT_MS / 1000)
        self._open = False
        self._running = False
        self._interrupted = False  # Ctrl-C asked the stop while the stream ran
        self._taken = 0
        self._final: Optional[B.StreamStatusRecord] = None
        # the block being filled
        self._raw: Optional[Int32Array] = None
        self._tags: Optional[UInt8Array] = None
        self._filled = 0
        self._hold: object = None  # the device's activity while this stream holds it
        self.source: Dict[str, Any] = {}  #: the device's serial and requested rate, for the files it records
        self._recorder: Optional["Recorder"] = None

    # ---- start and end ------------------------------------------------------------------
    def __enter__(self) -> "Stream":
        self.start()
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        if isinstance(value, KeyboardInterrupt) and not isinstance(value, ScanInterrupted) and self._open:
            # Ctrl-C in the loop's body, or between blocks: ended as in __iter__.
            self._interrupt()
            self.close()
            raise self._interrupted_error() from value
        self.close()

    def start(self) -> None:
        """Starts the stream (the `with` block does it). KdusbError if the start fails."""
        if self._open:
            raise KdusbError("the stream has started already")
        me = weakref.ref(self)  # the device is held while this stream lives and its scan runs
        self._hold = activity.begin_scan(self.number, lambda: (s := me()) is not None and s._library_running())
        try:
            p = self.plan
            config = B.KD_StreamConfig(dblRate=p.rate, ulSamples=p.samples, iChannels=p.channels,
                                       iPacketsPerRead=p.packets_per_read, uiRingSamples=p.ring_samples,
                                       iScanCode=p.scan_code, fTagged=1 if p.tagged else 0)
            started = B.KD_StreamStart(C.byref(config))
            status = _status()
            if not started:
                reason = status.szReason.decode(errors="replace")
                if reason.startswith("no memory"):
                    raise ValueError(f"ring_samples {p.ring_samples} cannot be allocated")
                raise _StartRefused(f"the stream of device {self.number} did not start"
                                 + (f": {reason}" if reason else ""), int(B.iRetCode.value) if not reason else 0)
        except BaseException:
            activity.end_scan(self._hold)
            raise
        self._open = self._running = True
        activity.started(self._hold)

    def _library_running(self) -> bool:
        return self._open and bool(_status().fRunning)

    def __del__(self) -> None:
        # A stream dropped without close() (no `with`) is stopped, and lets the device go.
        if getattr(self, "_open", False):
            try:
                self.close()
            except Exception:  # noqa: BLE001 - a finalizer must not raise
                pass

    def stop(self) -> None:
        """Asks the stream to stop and waits for its end (bounded); the blocks
        that arrived before it are still given by the iteration."""
        if self._running:
            B.KD_StreamStop()

    def _interrupt(self) -> None:
        """Stops the stream for Ctrl-C: its end is then ScanEnd.INTERRUPTED
        (unless it had ended by itself, or the device did not confirm the end)."""
        if self.running:
            self._interrupted = True
            self.stop()

    def _interrupted_error(self) -> BaseException:
        """What Ctrl-C raises once the stream is over: ScanInterrupted, or the
        KdusbError of an end not asked for (the device did not confirm it, say)."""
        self._finish()
        end = self.end or ScanEnd.START_REFUSED
        if not end.as_asked:
            return end_error("stream", self.number, end)
        return ScanInterrupted(f"stream interrupted after {self._taken} samples", end)

    def close(self) -> None:
        """Stops the stream if it runs and lets the device be used again; what was not read is dropped."""
        if not self._open:
            return
        try:
            self.stop()
            self._finish()
        finally:
            self._open = False
            activity.end_scan(self._hold)
            self._end_recording()

    def _finish(self) -> None:
        status = _status()
        if not status.fRunning:
            self._running = False
            self._final = status

    # ---- recording -------------------------------------------------------------------------
    def record(self, path: "str | os.PathLike[str]", *, format: Optional[str] = None, layout: str = "long",
               compression: str = "none") -> "Recorder":
        """Writes every block that the stream gives from here on to `path`, a
        file as kdusb writes it (docs/file-layout.md): HDF5 for .h5 and .hdf5,
        CSV for .csv (or `format` "hdf5" or "csv"); `layout` "wide" for a CSV
        row per scan group; `compression` "gzip" or "lzf" for HDF5. The file
        gets its end when the stream ends. A file that exists is refused
        (FileExistsError). Call it before the first block is taken."""
        if self._recorder is not None or self._taken:
            raise KdusbError("record() comes once, before the stream's first block")
        from .recorder import for_stream

        self._recorder = for_stream(self, path, B.LIBRARY_PATH, format=format, layout=layout,
                                    compression=compression)
        return self._recorder

    def _end_recording(self) -> None:
        recorder = self._recorder
        if recorder is None or recorder.finished or self.running:
            return
        from .recorder import end_detail

        end = self.end or ScanEnd.START_REFUSED
        recorder.finish(end.value, end_detail(end.value, end.description, self.device_confirmed_end),
                        self.device_confirmed_end)

    # ---- what it tells ------------------------------------------------------------------
    @property
    def running(self) -> bool:
        """The scan is still running (samples may still come)."""
        if self._running:
            self._finish()
        return self._running

    @property
    def end(self) -> Optional[ScanEnd]:
        """How the stream ended; None while it runs."""
        if self.running or self._final is None:
            return None
        end = _FROM_LIBRARY.get(int(self._final.iEnd), ScanEnd.START_REFUSED)
        # The stop that Ctrl-C asked for (kdusb's end too); a count reached meanwhile is still Ctrl-C's.
        return ScanEnd.INTERRUPTED if self._interrupted and end.as_asked else end

    @property
    def device_confirmed_end(self) -> bool:
        """The device answered the end-scan command as expected."""
        return not self.running and self._final is not None and bool(self._final.fEndConfirmed)

    @property
    def samples(self) -> int:
        """Samples given in blocks so far, all channels together."""
        return self._taken

    @property
    def waiting(self) -> int:
        """Samples in the library's ring, not yet read."""
        return int(_status().ulSamplesWaiting)

    # ---- the blocks -----------------------------------------------------------------------
    def __iter__(self) -> Iterator[Block]:
        while True:
            try:
                block = self._next(lambda: None)
            except KeyboardInterrupt as interrupt:
                if isinstance(interrupt, ScanInterrupted):
                    raise
                # Ctrl-C while a read waited: the stream ends cleanly first.
                self._interrupt()
                raise self._interrupted_error() from interrupt
            if block is None:
                break
            yield block
        end = self.end
        if end is not None and not end.as_asked:
            raise end_error("stream", self.number, end)

    def _next(self, poll: Callable[[], None]) -> Optional[Block]:
        """The next block: full, or what came before the end; None at the end.
        `poll` runs after every read of the library, at least every tenth of a
        second. If it raises, what the block holds so far is kept for the next call."""
        if not self._open:
            raise KdusbError("the stream is not open (use it in a with block, or call start())")
        p = self.plan
        room = self.block * p.channels
        if self._raw is None:
            self._raw = np.empty((self.block, p.channels), dtype=np.int32)
            self._tags = np.empty((self.block, p.channels), dtype=np.uint8) if p.tagged else None
            self._filled = 0
        raw, tags = self._raw, self._tags
        raw_at = raw.ctypes.data
        tags_at = None if tags is None else tags.ctypes.data
        read = B.KD_StreamRead
        ended = False
        while self._filled < room:
            n = int(read(raw_at + 4 * self._filled, None if tags_at is None else tags_at + self._filled,
                         room - self._filled, _READ_WAIT_MS))
            if n == -1:  # KD_STREAM_ENDED
                self._finish()
                ended = True
                break
            if n < 0:
                raise KdusbError(f"the library refused to read the stream of device {self.number}")
            self._filled += n
            poll()
            if 0 < self._filled < room:
                # The rest of the block comes at the device's pace: wait for it in one sleep
                # rather than waking for every read, but never long enough to fill the ring.
                time.sleep(min((room - self._filled) / p.rate, self._longest_nap))
        filled, self._raw, self._tags, self._filled = self._filled, None, None, 0
        if filled == 0 and ended:
            self._end_recording()
            return None
        groups = filled // p.channels
        first = self._taken
        self._taken += filled
        block = Block(raw[:groups], None if tags is None else tags[:groups], first, first / p.rate, p.rate)
        if self._recorder is not None:
            self._recorder.write(block.raw, block.volts, block.tags)
        return block


# ---- Device.scan(): a stream collected into arrays ---------------------------------------------
class ScanResult(Tuple[Int32Array, FloatArray, UInt8Array]):
    """A scan's samples and how it ended; unpacks as raw, volts, tags (1-D,
    interleaved channel after channel); shape and grouped() give them by scan group."""

    rate: float                 #: the device's rate, all channels together
    channels: int               #: channels scanned
    end: ScanEnd                #: how the scan ended
    device_confirmed_end: bool  #: the device answered the end-scan command as expected
    interrupted: bool           #: ended before the samples asked for (stop() or Ctrl-C)
    plan: ScanPlan              #: the settings it ran with

    def __new__(cls, raw: Int32Array, volts: FloatArray, tags: UInt8Array, rate: float, channels: int,
                end: ScanEnd, device_confirmed_end: bool, interrupted: bool, plan: ScanPlan) -> "ScanResult":
        result = tuple.__new__(cls, (raw, volts, tags))
        result.rate, result.channels, result.end = rate, channels, end
        result.device_confirmed_end, result.interrupted, result.plan = device_confirmed_end, interrupted, plan
        return result

    @property
    def raw(self) -> Int32Array:
        """Raw 24-bit codes, one per sample."""
        return self[0]

    @property
    def volts(self) -> FloatArray:
        """The same in volts."""
        return self[1]

    @property
    def tags(self) -> UInt8Array:
        """Channel of each sample (the device's tag when tagged)."""
        return self[2]

    @property
    def shape(self) -> Tuple[int, int]:
        """(groups, channels): the whole scan groups in the result."""
        return len(self[0]) // self.channels, self.channels

    def grouped(self) -> Tuple[Int32Array, FloatArray, UInt8Array]:
        """raw, volts and tags of the whole scan groups, shaped (groups, channels) (views, no copies)."""
        groups, channels = self.shape
        whole = groups * channels
        return (self[0][:whole].reshape(groups, channels), self[1][:whole].reshape(groups, channels),
                self[2][:whole].reshape(groups, channels))

    def __repr__(self) -> str:
        return (f"ScanResult({len(self[0])} samples of {self.channels} channels at {self.rate:g} Hz, "
                f"end {self.end})")

    def to_dataframe(self, raw: bool = False) -> "pandas.DataFrame":
        """The scan as a pandas DataFrame: a row per group indexed by its time (s), a column per channel."""
        from .recording import from_scan

        return from_scan(self).to_dataframe(raw)

    def to_xarray(self) -> "xarray.Dataset":
        """The scan as an xarray Dataset over time (s) and channel (Recording.to_xarray())."""
        from .recording import from_scan

        return from_scan(self).to_xarray()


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


def collect(number: int, plan: ScanPlan, progress: Optional[ProgressCallback],
            stop: Optional[StopCallback]) -> Tuple[ScanResult, bool]:
    """Runs `plan` as a stream and collects it; returns the result, and whether Ctrl-C came."""
    ctrl_c = threading.Event()
    blocks: List[Block] = []
    stream = Stream(number, plan, default_block(plan.rate, plan.channels))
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
    return _result(plan, raws, tags, end, stream.device_confirmed_end), ctrl_c.is_set()


def _uninterrupted(stream: Stream, poll: Callable[[], None], ctrl_c: threading.Event) -> Optional[Block]:
    """The next block; a KeyboardInterrupt raised elsewhere (another handler, a
    callback) asks the stream to stop instead of losing what came."""
    while True:
        try:
            return stream._next(poll)
        except KeyboardInterrupt:
            ctrl_c.set()


def _result(plan: ScanPlan, raws: List[Int32Array], tags: List[UInt8Array], end: ScanEnd,
            confirmed: bool) -> ScanResult:
    raw = np.concatenate(raws).reshape(-1)[:plan.samples] if raws else np.zeros(0, dtype=np.int32)
    if plan.tagged:
        tag = np.concatenate(tags).reshape(-1)[:len(raw)] if tags else np.zeros(0, dtype=np.uint8)
    else:
        tag = (np.arange(len(raw)) % plan.channels).astype(np.uint8)
    return ScanResult(raw=raw, volts=volts(raw), tags=tag, rate=plan.rate, channels=plan.channels, end=end,
                      device_confirmed_end=confirmed, interrupted=len(raw) < plan.samples, plan=plan)

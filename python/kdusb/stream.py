# SPDX-License-Identifier: MIT
"""Streams: a scan that the library runs on a thread of its own, read in blocks
of whole scan groups as they arrive, for as long as it runs, or into arrays of
the caller's (read_into)::

    with device.stream(channels=4) as s:
        for block in s:                 # Block: raw, volts, tags, first_sample, time
            process(block.volts)        # shape (groups, 4)
            if enough: s.stop()         # or break; Ctrl-C also ends it cleanly

    raw = np.empty((1000, 4), dtype=np.int32)
    with device.stream(channels=4) as s:
        while (groups := s.read_into(raw)) > 0:
            process(raw[:groups])

Device.stream() opens one; Device.scan() is a stream collected into arrays
(kdusb.collect, giving a ScanResult). Memory stays bounded: the library's ring
and one block.
"""
from __future__ import annotations

import ctypes as C
import math
import numbers
import time
import weakref
from types import TracebackType
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, Optional, Tuple, Type

import numpy as np
import numpy.typing as npt

from . import _binding as B
from ._activity import Port
from ._library import generated
from .ends import FROM_LIBRARY, ScanEnd
from .errors import KdusbError, ScanInterrupted
from .scan_result import FloatArray, Int32Array, ScanPlan, ScanResult, UInt8Array

if TYPE_CHECKING:
    import os

    import pandas
    import xarray

    from .recorder import Recorder, Where
    from .trigger import TriggerPlan

_layout = generated("_layout")

ZERO_VOLTS_CODE: int = _layout.ZERO_VOLTS_CODE
VOLTS_PER_COUNT: float = _layout.VOLTS_PER_COUNT
_READ_WAIT_MS = 100  # a read's longest wait: Ctrl-C and the callbacks are served at least this often


def volts(raw: npt.ArrayLike) -> FloatArray:
    """Volts of raw 24-bit codes (numpy arrays or numbers)."""
    return (np.asarray(raw, dtype=np.float64) - ZERO_VOLTS_CODE) * VOLTS_PER_COUNT


def end_error(what: str, number: int, end: ScanEnd, result: Optional[ScanResult] = None,
              status: int = 0) -> KdusbError:
    """The KdusbError of an end that was not asked for, the same for a scan and a
    stream; `status`: the libusb status of a failed start."""
    if end is ScanEnd.UNCONFIRMED_END:
        message = (f"the {what} of device {number} did not end cleanly: {end.description}; the next open of the "
                   "device quiets it first, and if that fails too, unplug it or power it off")
    else:
        message = f"the {what} of device {number} ended early: {end.description}"
    return KdusbError(message, status if end is ScanEnd.START_REFUSED else 0, result, end)



class Block:
    """Whole scan groups of a stream, in order: one row per group, one column per channel."""

    __slots__ = ("raw", "tags", "first_sample", "time", "rate", "clock", "device", "capture", "trigger_sample",
                 "pretrigger", "capture_offset", "_volts")

    def __init__(self, raw: Int32Array, tags: Optional[UInt8Array], first_sample: int, time: float,
                 rate: float = 0.0, clock: float = 0.0, device: Optional[str] = None,
                 capture: Optional[B.KD_StreamCapture] = None) -> None:
        self.raw: Int32Array = raw                #: raw 24-bit codes, shape (groups, channels)
        self.tags: Optional[UInt8Array] = tags    #: the device's channel tags (tagged streams), else None
        self.first_sample: int = first_sample    #: index of its first sample in the stream, all channels counted
        self.time: float = time                  #: seconds from the stream's first sample to this block's first
        self.rate: float = rate                  #: the stream's rate in Hz, all channels together (0: not given)
        #: its first group's time on the host's monotonic clock (time.monotonic()): the stream's start plus `time`
        self.clock: float = clock
        self.device: Optional[str] = device      #: the device it came from (its serial, else "device N")
        # A triggered stream's block lies within one capture; first_sample and time then count the device's stream.
        self.capture: Optional[int] = None         #: the capture's number, from 0 (None: no trigger)
        #: the index in the device's stream of the sample that triggered the capture (None: no trigger)
        self.trigger_sample: Optional[int] = None
        self.pretrigger: Optional[int] = None      #: the capture's samples before the trigger's group
        self.capture_offset: Optional[int] = None  #: the place of the block's first sample in its capture
        if capture is not None:
            self.capture, self.trigger_sample = int(capture.ulCapture), int(capture.ulTriggerSample)
            self.pretrigger, self.capture_offset = int(capture.ulPreSamples), int(capture.ulOffset)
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

    @property
    def trigger_time(self) -> Optional[float]:
        """Seconds from the stream's first sample to the trigger's scan group (None: no trigger)."""
        if self.trigger_sample is None or not self.rate:
            return None
        return (self.trigger_sample - self.trigger_sample % self.channels) / self.rate

    @property
    def trigger_row(self) -> Optional[int]:
        """The row of the trigger's scan group in this block (None: no trigger, or a block of its capture
        without it)."""
        if self.trigger_sample is None:
            return None
        row = self.trigger_sample // self.channels - self.first_sample // self.channels
        return row if 0 <= row < self.groups else None

    def __repr__(self) -> str:
        where = "" if self.capture is None else f", capture {self.capture} triggered at sample {self.trigger_sample}"
        return (f"Block({self.groups} groups of {self.channels} from sample {self.first_sample}, t={self.time:.6f} s"
                f"{where})")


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


def _check_rows(name: str, array: object, dtype: type, shape: Tuple[int, ...]) -> None:
    """Refuses an array that read_into() cannot fill in place: another type or
    dtype, another shape (`shape`: the row's length, or the whole shape),
    no rows, a view that is not C-contiguous, a read-only one."""
    if not isinstance(array, np.ndarray):
        raise TypeError(f"{name} must be a numpy array of {np.dtype(dtype).name}, not {type(array).__name__}")
    if array.dtype != dtype:
        raise TypeError(f"{name} must have the dtype {np.dtype(dtype).name}, not {array.dtype}")
    if len(shape) == 1:
        if array.ndim != 2 or array.shape[1] != shape[0] or array.shape[0] < 1:
            raise ValueError(f"{name} must have the shape (groups, {shape[0]}), a row per scan group of "
                             f"{shape[0]} channel{'s' if shape[0] != 1 else ''}, groups 1 or more; not {array.shape}")
    elif array.shape != shape:
        raise ValueError(f"{name} must have the shape of raw, {shape}, not {array.shape}")
    if not array.flags.c_contiguous:
        raise ValueError(f"{name} must be C-contiguous (np.ascontiguousarray, or a slice of whole rows)")
    if not array.flags.writeable:
        raise ValueError(f"{name} is read-only")


def default_block(rate: float, channels: int) -> int:
    """Scan groups per block when none is asked for: about a tenth of a second of data."""
    return max(1, round(rate * 0.1 / channels))


def _status(handle: int) -> B.StreamStatusRecord:
    status = B.StreamStatusRecord()
    B.KD_DeviceStreamStatus(handle, C.byref(status))
    return status


class Stream:
    """A stream of one device, as Device.stream() gives it. Use it in a `with`
    block and iterate over it for its blocks, or fill arrays of your own with
    read_into() (the two may take turns); the iteration ends when the
    stream does. An end that the host did not ask for (an overflow, a USB
    error, an end the device did not confirm...) raises KdusbError, with the
    end in its `end`, once the blocks before it have been given. Ctrl-C in the
    `with` block ends the stream cleanly and raises ScanInterrupted.

    While it is open, every other operation on the device raises
    ScanRunningError. stop() may be called from any thread."""

    def __init__(self, port: Port, plan: ScanPlan, block: int, trigger: Optional["TriggerPlan"] = None) -> None:
        self.number = port.number  #: the device's number
        self.device = port.name    #: the device's name in its blocks: its serial, else "device N"
        #: the host's monotonic clock (time.monotonic()) when the device began to stream: once its start
        #: command went out and the reads were in flight; None before the start
        self.started_at: Optional[float] = None
        self._port = port
        self.plan = plan      #: the settings it runs with
        self.block = block    #: scan groups per block (the last may have fewer)
        self.trigger = trigger  #: the trigger and its counts (None: the whole run is delivered)
        self._where = B.KD_StreamCapture()  # where the last read's samples lie
        self._block_capture: Optional[B.KD_StreamCapture] = None  # where the block in hand lies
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
        self._hold = self._port.activity.begin_scan(self.number, lambda: (s := me()) is not None and s._library_running())
        try:
            p = self.plan
            config = B.KD_StreamConfig(dblRate=p.rate, ulSamples=p.samples, iChannels=p.channels,
                                       iPacketsPerRead=p.packets_per_read, uiRingSamples=p.ring_samples,
                                       iScanCode=p.scan_code, fTagged=1 if p.tagged else 0)
            asked = time.monotonic()
            if self.trigger is None:
                started = B.KD_DeviceStreamStart(self._port.handle, C.byref(config))
            else:
                if self.trigger.trigger.digital and p.samples:  # its wait is bounded like the scan
                    config.uiSeconds = max(1, math.ceil(p.samples / p.rate))
                started = B.KD_DeviceStreamStartTriggered(self._port.handle, C.byref(config),
                                                          C.byref(self.trigger.record()))
            # The device's first sample is made between the start command and the reads in flight.
            self.started_at = (asked + time.monotonic()) / 2
            status = _status(self._port.handle)
            if not started:
                reason = status.szReason.decode(errors="replace")
                raise _StartRefused(f"the stream of device {self.number} did not start"
                                 + (f": {reason}" if reason else ""),
                                 int(B.KD_DeviceStatus(self._port.handle)) if not reason else 0)
        except BaseException:
            self._port.activity.end_scan(self._hold)
            raise
        self._open = self._running = True
        self._port.activity.started(self._hold)

    def _library_running(self) -> bool:
        return self._open and bool(_status(self._port.handle).fRunning)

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
            B.KD_DeviceStreamStop(self._port.handle)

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
            self._port.activity.end_scan(self._hold)
            self._end_recording()

    def _finish(self) -> None:
        status = _status(self._port.handle)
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
        (FileExistsError). Call it before the first block is taken. A
        triggered stream's file holds its captures one after another, with the
        trigger's settings and where each capture lies, as kdusb scan
        --trigger writes it."""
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
        end = FROM_LIBRARY.get(int(self._final.iEnd), ScanEnd.START_REFUSED)
        # The stop that Ctrl-C asked for (kdusb's end too); a count reached meanwhile is still Ctrl-C's.
        return ScanEnd.INTERRUPTED if self._interrupted and end.as_asked else end

    @property
    def device_confirmed_end(self) -> bool:
        """The device answered the end-scan command as expected."""
        return not self.running and self._final is not None and bool(self._final.fEndConfirmed)

    @property
    def samples(self) -> int:
        """Samples given so far, in blocks and by read_into(), all channels together."""
        return self._taken

    @property
    def waiting(self) -> int:
        """Samples in the library's ring, not yet read."""
        return int(_status(self._port.handle).ulSamplesWaiting)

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

    def _read(self, raw_at: int, tags_at: Optional[int], filled: int, room: int, wait_ms: int) -> int:
        """One read of the library's into the arrays at `raw_at` and `tags_at`
        past their first `filled` samples: the samples it copied (0 when the
        wait passed first), or -1 once the stream is over and read to its end."""
        n = int(B.KD_DeviceStreamReadCapture(self._port.handle, raw_at + 4 * filled,
                                             None if tags_at is None else tags_at + filled, room - filled, wait_ms,
                                             C.byref(self._where)))
        if n == -1:  # KD_STREAM_ENDED
            self._finish()
        elif n < 0:
            raise KdusbError(f"the library refused to read the stream of device {self.number}")
        return n

    def read_into(self, raw: Int32Array, tags: Optional[UInt8Array] = None,
                  timeout: Optional[float] = 10.0) -> int:
        """Fills the caller's arrays with the stream's next whole scan groups,
        the samples the iteration would give next, without making arrays of
        its own: `raw` is int32 of shape (groups, channels), C-contiguous and
        writeable, one row per group; `tags`, if given, uint8 of the same shape
        (the device's tags when tagged, each sample's place in its group
        otherwise). Waits until every row is filled, the stream has ended and
        been read to its last sample, or `timeout` seconds have passed (None: no
        limit), and returns the rows filled, from the top: fewer than
        raw.shape[0] only at the end (`running` is then False) or after the
        timeout. An array of another type, dtype or shape raises TypeError or
        ValueError before anything is read. An end that was not asked for
        raises KdusbError once every sample before it has been read; Ctrl-C
        ends the stream cleanly and raises ScanInterrupted, as in the iteration."""
        p = self.plan
        _check_rows("raw", raw, np.int32, (p.channels,))
        if tags is not None:
            _check_rows("tags", tags, np.uint8, raw.shape)
        seconds: Optional[float] = None
        if timeout is not None:
            if not isinstance(timeout, numbers.Real) or isinstance(timeout, bool) or not 0 <= timeout < math.inf:
                raise ValueError(f"timeout must be a number of seconds, 0 or more, or None, not {timeout!r}")
            seconds = float(timeout)
        if not self._open:
            raise KdusbError("the stream is not open (use it in a with block, or call start())")
        if self._filled:
            raise KdusbError("the iteration holds part of a block: take its blocks before read_into()")
        deadline = None if seconds is None else time.monotonic() + seconds
        room = raw.size
        raw_at = raw.ctypes.data
        tags_at = None if tags is None else tags.ctypes.data
        filled = 0
        ended = False
        # A triggered stream's reads, for its file: each lies within one capture.
        reads: List[Tuple[int, int, Optional["Where"]]] = []
        try:
            while filled < room:
                left = None if deadline is None else max(0.0, deadline - time.monotonic())
                wait = _READ_WAIT_MS if left is None else min(_READ_WAIT_MS, int(left * 1000))
                n = self._read(raw_at, tags_at, filled, room, wait)
                if n < 0:
                    ended = True
                    break
                if n and self.trigger is not None and self._recorder is not None:
                    from .recorder import where_of

                    reads.append((filled, n, where_of(self._where)))
                filled += n
                if deadline is not None and time.monotonic() >= deadline:
                    break
                if 0 < filled < room:  # the rest comes at the device's pace, as in _next
                    nap = min((room - filled) / p.rate, self._longest_nap)
                    time.sleep(nap if deadline is None else min(nap, max(0.0, deadline - time.monotonic())))
        except KeyboardInterrupt as interrupt:
            self._taken += filled  # they are in the caller's array
            if isinstance(interrupt, ScanInterrupted):
                raise
            self._interrupt()
            raise self._interrupted_error() from interrupt
        self._taken += filled
        if self._recorder is not None and filled:
            for at, n, where in reads or [(0, filled, None)]:
                rows = slice(at // p.channels, (at + n) // p.channels)
                self._recorder.write(raw[rows], volts(raw[rows]), None if tags is None else tags[rows], where)
        if filled == 0 and ended:
            self._end_recording()
            end = self.end
            if end is not None and not end.as_asked:
                raise end_error("stream", self.number, end)
        return filled // p.channels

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
        ended = False
        while self._filled < room:
            n = self._read(raw_at, tags_at, self._filled, room, _READ_WAIT_MS)
            if n < 0:
                ended = True
                break
            if n and self.trigger is not None:
                if self._block_capture is None:
                    self._block_capture = B.KD_StreamCapture.from_buffer_copy(self._where)
                # A block lies within one capture: it ends with it.
                room = min(room, self._filled + int(self._where.ulSamples - self._where.ulOffset))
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
        where, self._block_capture = self._block_capture, None
        if where is not None:
            first = int(where.ulFirstSample + where.ulOffset)
        since = first / p.rate
        block = Block(raw[:groups], None if tags is None else tags[:groups], first, since, p.rate,
                      (self.started_at or 0.0) + since, self.device, where)
        if self._recorder is not None:
            from .recorder import where_of_block

            self._recorder.write(block.raw, block.volts, block.tags, where_of_block(block))
        return block



# SPDX-License-Identifier: MIT
"""kdusb.stream_all(): several devices streamed together, their blocks on one clock."""
from __future__ import annotations

import queue
import threading
from types import TracebackType
from typing import TYPE_CHECKING, Dict, Iterator, List, Optional, Sequence, Tuple, Type, Union

from . import _binding as B

from .ends import ScanEnd
from .errors import KdusbError, ScanInterrupted
from .stream import Block, Stream

if TYPE_CHECKING:
    import os

    from .device import Device
    from .recorder import MultiRecorder

_BLOCKS_IN_HAND = 4  # per device: the blocks read ahead of the loop; the library's ring holds the rest
_WAIT_S = 0.1        # the loop's longest wait for a block: Ctrl-C is served at least this often


class MultiStream:
    """The streams of several devices, as stream_all() gives them. Use it in a
    `with` block and iterate over it: each Block names its device (`device`)
    and has its time on the host's monotonic clock (`clock`), the same clock
    for every device. The blocks of one device come in order; the devices'
    blocks are mixed as they arrive.

    An end that was not asked for on any device (an overflow, a USB error, an
    unplugged device...) stops them all and raises its KdusbError, naming the
    device, once the blocks before it have been given; `ends` then gives each
    device's end. Ctrl-C in the `with` block stops all of them cleanly and
    raises ScanInterrupted."""

    def __init__(self, streams: Sequence[Stream]) -> None:
        self.streams: List[Stream] = list(streams)  #: each device's Stream, in the order given
        self._queue: "queue.Queue[Tuple[int, Union[Block, BaseException, None]]]" = queue.Queue(
            _BLOCKS_IN_HAND * len(self.streams))
        self._threads: List[threading.Thread] = []
        self._stopping = threading.Event()
        self._recorder: Optional["MultiRecorder"] = None

    # ---- start and end ------------------------------------------------------------------
    def __enter__(self) -> "MultiStream":
        self.start()
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        if isinstance(value, KeyboardInterrupt) and not isinstance(value, ScanInterrupted):
            self._interrupt()
            self.close()
            raise ScanInterrupted("stream_all interrupted", ScanEnd.INTERRUPTED) from value
        self.close()

    def start(self) -> None:
        """Starts every device's stream, one right after the other (the `with` block does it)."""
        started: List[Stream] = []
        try:
            for s in self.streams:
                s.start()
                started.append(s)
        except BaseException:
            for s in started:
                s.close()
            raise
        for i, s in enumerate(self.streams):
            t = threading.Thread(target=self._read, args=(i, s), name=f"kdusb {s.device}", daemon=True)
            t.start()
            self._threads.append(t)

    def _read(self, index: int, stream: Stream) -> None:
        """One device's reader: its blocks into the queue, then None (or its error)."""
        item: Union[Block, BaseException, None] = None
        try:
            for block in stream:
                if not self._put((index, block)):
                    return
        except BaseException as error:  # noqa: BLE001 - handed to the loop, which raises it
            item = error
        self._put((index, item))

    def _put(self, item: Tuple[int, Union[Block, BaseException, None]]) -> bool:
        while not self._stopping.is_set():
            try:
                self._queue.put(item, timeout=_WAIT_S)
                return True
            except queue.Full:
                continue
        return False

    def stop(self) -> None:
        """Asks every stream to stop; the blocks that arrived before are still given."""
        for s in self.streams:
            s.stop()

    def _interrupt(self) -> None:
        for s in self.streams:
            s._interrupt()

    def close(self) -> None:
        """Stops every stream that runs and lets the devices be used again."""
        self.stop()
        self._stopping.set()
        for t in self._threads:
            t.join()
        for s in self.streams:
            s.close()
        self._end_recording()

    # ---- recording -------------------------------------------------------------------------
    def record(self, path: "str | os.PathLike[str]", *, compression: str = "none") -> "MultiRecorder":
        """Writes every block that the loop takes from here on into one HDF5
        file, a group per device (docs/file-layout.md, "Files of several
        devices"), each device's start on the file's shared clock. Call it in
        the `with` block, before the first block; a file that exists is refused."""
        if self._recorder is not None or any(s.samples for s in self.streams):
            raise KdusbError("record() comes once, before the first block")
        from .recorder import MultiRecorder

        self._recorder = MultiRecorder(path, self.streams, B.LIBRARY_PATH, compression=compression)
        return self._recorder

    def _end_recording(self) -> None:
        if self._recorder is None or self._recorder.finished:
            return
        from .recorder import end_detail

        outcomes = {}
        for s in self.streams:
            end = s.end or ScanEnd.START_REFUSED
            outcomes[s.device] = (end.value, end_detail(end.value, end.description, s.device_confirmed_end),
                                  s.device_confirmed_end)
        self._recorder.finish(outcomes)

    # ---- what it tells ------------------------------------------------------------------
    @property
    def starts(self) -> Dict[str, float]:
        """Each device's start on the host's monotonic clock (Stream.started_at), by its name."""
        return {s.device: s.started_at for s in self.streams if s.started_at is not None}

    @property
    def start_skew(self) -> float:
        """Seconds between the first device's start and the last's."""
        times = list(self.starts.values())
        return max(times) - min(times) if times else 0.0

    @property
    def ends(self) -> Dict[str, Optional[ScanEnd]]:
        """Each device's end by its name (None while it runs)."""
        return {s.device: s.end for s in self.streams}

    def __iter__(self) -> Iterator[Block]:
        left = len(self.streams)
        while left:
            try:
                index, item = self._queue.get(timeout=_WAIT_S)
            except queue.Empty:
                continue
            if isinstance(item, Block):
                if self._recorder is not None:
                    from .recorder import where_of_block

                    self._recorder.write(item.device or "", item.raw, item.volts, item.tags, where_of_block(item))
                yield item
            elif item is None:
                left -= 1
            else:
                # One device failed: the others are stopped, and what they had read is dropped.
                self.stop()
                self._stopping.set()
                if isinstance(item, KdusbError):
                    raise item
                raise KdusbError(f"the stream of {self.streams[index].device} failed: {item}") from item


def stream_all(devices: Sequence["Device"], channels: int, *, samples: Optional[int] = None,
               seconds: Optional[float] = None, tagged: bool = False, block: Optional[int] = None,
               packets_per_read: Optional[int] = None, ring_samples: Optional[int] = None) -> MultiStream:
    """Streams several open devices together, with the same settings (see
    Device.stream()), and gives their blocks on one clock: each Block's
    `clock` is the host's monotonic clock at its device's start plus its
    first sample's index over the rate, and `device` names its device. The
    MultiStream's `start_skew` says how far apart the devices' starts were.

        with kdusb.Device(serial="A") as a, kdusb.Device(serial="B") as b:
            with kdusb.stream_all([a, b], channels=4, seconds=10) as streams:
                for block in streams:
                    print(block.device, block.clock, block.volts.mean(axis=0))
    """
    if len(devices) == 0:
        raise ValueError("stream_all needs at least one device")
    if len({id(d) for d in devices}) != len(devices):
        raise ValueError("a device is given twice")
    streams = [d.stream(channels, samples=samples, seconds=seconds, tagged=tagged, block=block,
                        packets_per_read=packets_per_read, ring_samples=ring_samples) for d in devices]
    return MultiStream(streams)

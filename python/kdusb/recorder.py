# SPDX-License-Identifier: MIT
"""Writing scan files from Python: the files kdusb writes, with the same
layout, keys and types (docs/file-layout.md), as a stream's blocks arrive::

    with dev.stream(channels=2, seconds=10) as s:
        s.record("run.h5")        # or run.csv (layout="wide" for a row per group)
        for block in s:           # every block the loop gets is written first
            ...

The HDF5 writer writes one device's datasets and attributes into the group
it is given (the file's root for a file of one device), so that a file of
several devices holds a group per device with exactly the same. A triggered
stream's file adds the trigger's keys and where each capture lies, as
`kdusb scan --trigger` writes them.
"""
from __future__ import annotations

import os
import time
from datetime import datetime, timezone
from typing import Any, Dict, List, NamedTuple, Optional, TextIO, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._library import generated
from .recording import RAW_FILL, TAGS_FILL, VOLTS_FILL

_layout = generated("_layout")

FLUSH_S = 1.0  # what is written survives a crash within about this long, as kdusb's files
COMPRESSIONS = ("none", "gzip", "lzf")
_GZIP_LEVEL = 4  # kdusb's

# The attributes of one device's group, in kdusb's order, with their HDF5 types.
_I32, _U32, _U64, _F64, _TEXT = "<i4", "<u4", "<u8", "<f8", "text"
ATTRIBUTES: List[Tuple[str, str]] = [
    ("layout_version", _I32), ("tool", _TEXT), ("library_version", _TEXT), ("vendor_id", _I32),
    ("device_number", _I32), ("device_serial", _TEXT), ("requested_rate_hz", _F64), ("rate_hz", _F64),
    ("requested_scan_rate_hz", _F64), ("scan_rate_hz", _F64), ("time_offset_s", _F64), ("channels", _I32),
    ("tagged", _I32), ("packets_per_read", _I32), ("scan_code", _I32), ("buffer_samples", _U32),
    ("requested_samples", _U64), ("zero_volts_code", _I32), ("volts_per_count", _F64), ("started", _TEXT),
    ("compression", _TEXT), ("end", _TEXT), ("end_detail", _TEXT), ("samples", _U64),
    ("device_confirmed_end", _I32)]
# A triggered scan's besides, after those.
TRIGGER_ATTRIBUTES: List[Tuple[str, str]] = [
    ("trigger", _TEXT), ("trigger_hysteresis_v", _F64), ("pretrigger_samples", _U64), ("posttrigger_samples", _U64),
    ("requested_captures", _U32)]
CAPTURE_COLUMNS = "row, first_sample, trigger_sample, pretrigger_samples"  # the `captures` dataset's columns
_CAPTURE_CHUNK_ROWS = 64  # kdusb's


class Where(NamedTuple):
    """Where the scan groups written at once lie in the device's stream: a
    triggered stream's block or read, which lies within one capture."""

    first_sample: int    #: the index in the device's stream of the first sample written
    capture: int         #: its capture's number, from 0
    trigger_sample: int  #: the index in the device's stream of the sample that triggered the capture
    pretrigger: int      #: the capture's samples before the trigger's group
    offset: int          #: the place of the first sample in its capture: 0 where the capture starts


def where_of(capture: Any) -> Where:
    """The Where of the library's KD_StreamCapture of a read."""
    return Where(int(capture.ulFirstSample + capture.ulOffset), int(capture.ulCapture),
                 int(capture.ulTriggerSample), int(capture.ulPreSamples), int(capture.ulOffset))


def where_of_block(block: Any) -> Optional[Where]:
    """The Where of a stream's Block; None for an untriggered stream's."""
    if block.capture is None:
        return None
    return Where(int(block.first_sample), int(block.capture), int(block.trigger_sample), int(block.pretrigger),
                 int(block.capture_offset))


def chunk_rows(scan_rate: float, channels: int, requested_samples: int) -> int:
    """Scan groups per chunk: about FILE_CHUNK_SECONDS of the run, within the
    chunk bounds, no more than the run asked for (kdusb's rule, file_layout.h)."""
    row_bytes = 8.0 * max(channels, 1)
    fewest = np.ceil(_layout.FILE_MIN_CHUNK_BYTES / row_bytes)
    most = max(1.0, np.floor(_layout.FILE_MAX_CHUNK_BYTES / row_bytes))
    rows = min(max(np.ceil(scan_rate * _layout.FILE_CHUNK_SECONDS), fewest), most)
    if requested_samples > 0:
        rows = min(rows, np.ceil(requested_samples / max(channels, 1)))
    return int(max(rows, 1.0))


def utc_now_text() -> str:
    """Now in ISO 8601 UTC with milliseconds, as kdusb writes `started`: 2026-01-02T03:04:05.678Z."""
    now = datetime.now(timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z"


def settings(plan: Any, *, device_number: int, serial: str, requested_rate: float, library_version: str,
             tool: str, compression: str = "none", trigger: Any = None) -> Dict[str, Any]:
    """The file's settings, as kdusb writes them, for a scan of `plan` (a ScanPlan), with the keys of its
    `trigger` (a TriggerPlan) if it has one."""
    found = {"layout_version": _layout.FILE_LAYOUT_VERSION, "tool": tool, "library_version": library_version,
             "vendor_id": _layout.VENDOR_ID, "device_number": device_number, "device_serial": serial,
             "requested_rate_hz": float(requested_rate), "rate_hz": float(plan.rate),
             "requested_scan_rate_hz": float(requested_rate) / plan.channels,
             "scan_rate_hz": float(plan.rate) / plan.channels, "time_offset_s": 0.0, "channels": plan.channels,
             "tagged": int(plan.tagged), "packets_per_read": plan.packets_per_read, "scan_code": plan.scan_code,
             "buffer_samples": plan.ring_samples, "requested_samples": plan.samples,
             "zero_volts_code": _layout.ZERO_VOLTS_CODE, "volts_per_count": _layout.VOLTS_PER_COUNT,
             "started": utc_now_text(), "compression": compression, "end": "incomplete",
             "end_detail": "the scan did not finish writing this file", "samples": 0, "device_confirmed_end": 0}
    if trigger is not None:
        found.update(trigger_settings(trigger, plan.channels))
    return found


def trigger_settings(trigger: Any, channels: int) -> Dict[str, Any]:
    """The trigger's keys, as kdusb writes them: its text, and the counts as the library takes them, in whole
    scan groups (a capture is at least its trigger's group)."""
    group = max(int(channels), 1)
    return {"trigger": str(trigger.trigger), "trigger_hysteresis_v": float(trigger.hysteresis),
            "pretrigger_samples": -(-int(trigger.pretrigger) // group) * group,
            "posttrigger_samples": max(1, -(-int(trigger.posttrigger) // group)) * group,
            "requested_captures": int(trigger.captures)}


def stream_settings(stream: Any, library_path: str, compression: str) -> Dict[str, Any]:
    """The settings of a stream's file: its plan, trigger, device and library."""
    from . import __version__

    source = stream.source
    return settings(stream.plan, device_number=stream.number, serial=str(source.get("serial", "")),
                    requested_rate=float(source.get("requested_rate", stream.plan.rate)),
                    library_version=library_version(library_path), tool=f"{TOOL} {__version__}",
                    compression=compression, trigger=stream.trigger)


def library_version(path: str) -> str:
    """The version in the loaded library's file name (libKD_USB2.so.1.0.0: 1.0.0), as kdusb gives it."""
    real = os.path.realpath(path)
    at = real.rfind(".so.")
    return real[at + 4:] if at >= 0 else "unknown"


class Hdf5DeviceWriter:
    """One device's datasets and attributes in an h5py group: raw and volts
    shaped (groups, channels), tags for a tagged scan, the channel coordinate."""

    def __init__(self, group: Any, metadata: Dict[str, Any]) -> None:
        import h5py

        self._group = group
        self._channels = int(metadata["channels"])
        rows = chunk_rows(metadata["scan_rate_hz"], self._channels, metadata["requested_samples"])
        compression = metadata["compression"]
        options: Dict[str, Any] = {}
        if compression in ("gzip", "lzf"):
            options = {"compression": compression, "shuffle": True}
            if compression == "gzip":
                options["compression_opts"] = _GZIP_LEVEL
        text = h5py.string_dtype("utf-8")

        def dataset(name: str, dtype: str, fill: Any, units: str) -> Any:
            made = group.create_dataset(name, shape=(0, self._channels), maxshape=(None, self._channels),
                                        dtype=dtype, chunks=(rows, self._channels), fillvalue=fill, **options)
            made.attrs.create("units", units, dtype=text)
            return made

        self._raw = dataset("raw", "<i4", RAW_FILL, "counts")
        self._volts = dataset("volts", "<f8", VOLTS_FILL, "V")
        self._tags = dataset("tags", "u1", TAGS_FILL, "channel number") if metadata["tagged"] else None
        group.create_dataset("channel", data=np.arange(self._channels, dtype="u1")).attrs.create(
            "units", "channel number", dtype=text)
        self.write_attributes(metadata)
        self._captures: Any = None  # a row per capture: its first row here, then its place in the device's stream
        if "trigger" in metadata:
            self._captures = group.create_dataset("captures", shape=(0, 4), maxshape=(None, 4), dtype="<u8",
                                                  chunks=(_CAPTURE_CHUNK_ROWS, 4))
            self._captures.attrs.create("columns", CAPTURE_COLUMNS, dtype=text)
        self.rows = 0

    def write_attributes(self, values: Dict[str, Any]) -> None:
        """Writes `values` (keys of ATTRIBUTES) with their HDF5 types."""
        import h5py

        types = dict(ATTRIBUTES + TRIGGER_ATTRIBUTES)
        for key, value in values.items():
            kind = types[key]
            dtype = h5py.string_dtype("utf-8") if kind == _TEXT else np.dtype(kind)
            self._group.attrs.create(key, value if kind == _TEXT else np.asarray(value, dtype=dtype), dtype=dtype)

    def write_outcome(self, values: Dict[str, Any]) -> None:
        """Writes over attributes that exist (under SWMR no attribute may be made), keeping their types."""
        for key, value in values.items():
            self._group.attrs.modify(key, value)

    def append(self, raw: npt.NDArray[np.int32], volts: npt.NDArray[np.float64],
               tags: Optional[npt.NDArray[np.uint8]], where: Optional[Where] = None) -> None:
        """Appends whole scan groups; `where` says where they lie in a triggered stream."""
        n = len(raw)
        if n == 0:
            return
        if self._captures is not None and where is not None and where.offset == 0:
            # A capture starts a row: its row, first sample, trigger sample and pre-trigger count.
            at = len(self._captures)
            self._captures.resize(at + 1, axis=0)
            self._captures[at] = (self.rows, where.first_sample, where.trigger_sample, where.pretrigger)
        for dataset, values in ((self._raw, raw), (self._volts, volts), (self._tags, tags)):
            if dataset is not None:
                dataset.resize(self.rows + n, axis=0)
                dataset[self.rows:] = values
        self.rows += n


class _Hdf5File:
    def __init__(self, path: str, metadata: Dict[str, Any]) -> None:
        import h5py

        self._file = h5py.File(path, "x", libver="latest")  # SWMR needs the 1.10 format; "x": never one that exists
        try:
            self.device = Hdf5DeviceWriter(self._file, metadata)  # one device: the root group
            self._file.swmr_mode = True  # readers may follow it from here, as kdusb's
        except BaseException:
            self._file.close()
            os.unlink(path)
            raise

    def append(self, raw: npt.NDArray[np.int32], volts: npt.NDArray[np.float64],
               tags: Optional[npt.NDArray[np.uint8]], where: Optional[Where]) -> None:
        self.device.append(raw, volts, tags, where)

    def flush(self) -> None:
        self._file.flush()

    def finish(self, outcome: Dict[str, Any]) -> None:
        self.device.write_outcome(outcome)
        self._file.close()


class _CsvFile:
    def __init__(self, path: str, metadata: Dict[str, Any], layout: str) -> None:
        self._wide = layout == "wide"
        self._channels = int(metadata["channels"])
        self._scan_rate = float(metadata["scan_rate_hz"])
        self._tagged = bool(metadata["tagged"])
        self._samples = 0
        self._file: TextIO = open(path, "x", encoding="utf-8", newline="\n")
        m = metadata
        head = [f"tool: {m['tool']}", f"library_version: {m['library_version']}", f"vendor_id: 0x{m['vendor_id']:04x}",
                f"device_number: {m['device_number']}", f"device_serial: {m['device_serial']}",
                f"requested_rate_hz: {m['requested_rate_hz']:.17g}", f"rate_hz: {m['rate_hz']:.17g}",
                f"requested_scan_rate_hz: {m['requested_scan_rate_hz']:.17g}",
                f"scan_rate_hz: {m['scan_rate_hz']:.17g}", f"channels: {m['channels']}",
                f"tagged: {'true' if m['tagged'] else 'false'}", f"packets_per_read: {m['packets_per_read']}",
                f"scan_code: 0x{m['scan_code']:02x}", f"buffer_samples: {m['buffer_samples']}",
                f"requested_samples: {m['requested_samples']}", f"started: {m['started']}", f"layout: {layout}",
                "units: time=s, chN=V" if self._wide else "units: sample=index, channel=number, raw=counts, volts=V",
                f"volts_per_count: {m['volts_per_count']:.8g}", f"zero_volts_code: {m['zero_volts_code']}"]
        if "trigger" in m:  # each capture's own line comes before its rows (append)
            head += [f"trigger: {m['trigger']}", f"trigger_hysteresis_v: {m['trigger_hysteresis_v']:.17g}",
                     f"pretrigger_samples: {m['pretrigger_samples']}",
                     f"posttrigger_samples: {m['posttrigger_samples']}",
                     f"requested_captures: {m['requested_captures']}"]
        columns = ",".join(["time"] + [f"ch{c}" for c in range(self._channels)]) if self._wide \
            else "sample,channel,raw,volts"
        self._file.write("".join(f"# {line}\n" for line in head) + columns + "\n")
        self._file.flush()

    def append(self, raw: npt.NDArray[np.int32], volts: npt.NDArray[np.float64],
               tags: Optional[npt.NDArray[np.uint8]], where: Optional[Where]) -> None:
        groups = len(raw)
        head = ""
        if where is not None:
            # A triggered stream's rows keep their place in the device's stream.
            self._samples = where.first_sample
            if where.offset == 0 and groups:
                head = (f"# capture: {where.capture}; first_sample: {where.first_sample}; "
                        f"trigger_sample: {where.trigger_sample}; pretrigger_samples: {where.pretrigger}\n")
        first_group = self._samples // self._channels
        if self._wide:
            times = (first_group + np.arange(groups)) / self._scan_rate if self._scan_rate > 0 else np.zeros(groups)
            lines = [f"{t:.9f}," + ",".join(f"{v:.7f}" for v in row) for t, row in zip(times, volts)]
        else:
            sample = self._samples + np.arange(raw.size)
            channel = tags.ravel() if tags is not None else sample % self._channels
            lines = [f"{s},{c},{r},{v:.7f}" for s, c, r, v in
                     zip(sample.tolist(), channel.tolist(), raw.ravel().tolist(), volts.ravel().tolist())]
        if lines:
            self._file.write(head + "\n".join(lines) + "\n")
        self._samples += raw.size

    def flush(self) -> None:
        self._file.flush()

    def finish(self, outcome: Dict[str, Any]) -> None:
        self._file.write(f"# end: {outcome['end']}; samples: {outcome['samples']}; detail: {outcome['end_detail']}\n")
        self._file.close()


class Recorder:
    """A scan file being written from a stream's blocks; Stream.record() makes
    one. The file exists, with its settings and end "incomplete", from the
    start; the end, the samples and the device's confirmation are written
    when the stream ends."""

    def __init__(self, path: "os.PathLike[str] | str", metadata: Dict[str, Any], *, format: Optional[str] = None,
                 layout: str = "long") -> None:
        self.path = os.fspath(path)  #: the file
        self.format = format or format_of(self.path)  #: csv or hdf5
        if layout not in ("long", "wide"):
            raise ValueError(f"layout must be long or wide, not {layout!r}")
        if layout != "long" and self.format != "csv":
            raise ValueError(f"layout {layout} is a CSV layout; an HDF5 file has one layout")
        if metadata["compression"] not in COMPRESSIONS:
            raise ValueError(f"compression must be one of {', '.join(COMPRESSIONS)}, not {metadata['compression']!r}")
        if metadata["compression"] != "none" and self.format != "hdf5":
            raise ValueError(f"compression {metadata['compression']} is for HDF5 files, not CSV")
        self.samples = 0  #: samples written, all channels together
        self._writer: Union[_Hdf5File, _CsvFile] = (_Hdf5File(self.path, metadata) if self.format == "hdf5"
                                                    else _CsvFile(self.path, metadata, layout))
        self._flushed = time.monotonic()
        self.finished = False  #: the end is written and the file closed

    def write(self, raw: npt.NDArray[np.int32], volts: npt.NDArray[np.float64],
              tags: Optional[npt.NDArray[np.uint8]], where: Optional[Where] = None) -> None:
        """Appends whole scan groups (arrays shaped (groups, channels)); `where`
        says where they lie in a triggered stream (they are then of one capture)."""
        if self.finished:
            return
        self._writer.append(raw, volts, tags, where)
        self.samples += raw.size
        now = time.monotonic()
        if now - self._flushed >= FLUSH_S:
            self._writer.flush()
            self._flushed = now

    def finish(self, end: str, detail: str, device_confirmed_end: bool) -> None:
        """Writes the end and closes the file; does nothing the second time."""
        if self.finished:
            return
        self.finished = True
        self._writer.finish({"end": end, "end_detail": detail, "samples": self.samples,
                             "device_confirmed_end": int(device_confirmed_end)})


def format_of(path: str) -> str:
    """csv or hdf5 from the file name's extension in any case (.csv; .h5, .hdf5), as kdusb chooses."""
    extension = os.path.splitext(path)[1].lower()
    if extension == ".csv":
        return "csv"
    if extension in (".h5", ".hdf5"):
        return "hdf5"
    raise ValueError(f"{path}: name it .csv, .h5 or .hdf5, or give format='csv' or format='hdf5'")


def end_detail(end: str, description: str, device_confirmed_end: bool) -> str:
    """The end in words as kdusb's files give it: with whether the device
    confirmed the end, where the device was asked to end."""
    if end == "usb_error":
        return description + "; no end-scan exchange"
    if end in ("device_gone", "unconfirmed_end", "start_refused"):
        return description
    return description + ("; the device confirmed the end" if device_confirmed_end
                          else "; the device did not confirm the end")


def for_stream(stream: Any, path: "os.PathLike[str] | str", library_path: str, *, format: Optional[str],
               layout: str, compression: str) -> Recorder:
    """The Recorder of a stream (Stream.record()): its plan, trigger, device and library."""
    return Recorder(path, stream_settings(stream, library_path, compression), format=format, layout=layout)


#: The `tool` of the files this package writes (kdusb's say "kdusb VERSION").
TOOL = "kdusb-python"


class MultiRecorder:
    """One HDF5 file of several devices' streams (MultiStream.record()): a
    group per device holding a one-device file's datasets and attributes,
    `time_offset_s` its start on the file's shared clock (the earliest start
    is 0), and the root's `devices` and `layout_version`."""

    def __init__(self, path: "os.PathLike[str] | str", streams: List[Any], library_path: str, *,
                 compression: str = "none") -> None:
        import h5py

        if compression not in COMPRESSIONS:
            raise ValueError(f"compression must be one of {', '.join(COMPRESSIONS)}, not {compression!r}")
        self.path = os.fspath(path)  #: the file
        if format_of(self.path) != "hdf5":
            raise ValueError(f"{self.path}: a file of several devices is HDF5 (.h5 or .hdf5)")
        starts = [s.started_at for s in streams]
        if any(t is None for t in starts):
            raise ValueError("record() comes once the streams have started (in the with block)")
        first = min(starts)
        self.names = [f"device{s.number}" for s in streams]  #: the groups, in the order of the streams
        self._file = h5py.File(self.path, "x", libver="latest")
        try:
            self._file.attrs.create("devices", self.names, dtype=h5py.string_dtype("utf-8"))
            self._file.attrs.create("layout_version", np.asarray(_layout.FILE_LAYOUT_VERSION, dtype=_I32))
            self._writers: Dict[str, Hdf5DeviceWriter] = {}
            for s, name, start in zip(streams, self.names, starts):
                metadata = stream_settings(s, library_path, compression)
                metadata["time_offset_s"] = float(start - first)
                self._writers[s.device] = Hdf5DeviceWriter(self._file.create_group(name), metadata)
            self._file.swmr_mode = True
        except BaseException:
            self._file.close()
            os.unlink(self.path)
            raise
        self._samples = {device: 0 for device in self._writers}
        self._flushed = time.monotonic()
        self.finished = False  #: every device's end is written and the file closed

    def write(self, device: str, raw: npt.NDArray[np.int32], volts: npt.NDArray[np.float64],
              tags: Optional[npt.NDArray[np.uint8]], where: Optional[Where] = None) -> None:
        """Appends whole scan groups of `device` (a stream's name for it), lying at `where` in a triggered
        stream."""
        if self.finished:
            return
        self._writers[device].append(raw, volts, tags, where)
        self._samples[device] += raw.size
        now = time.monotonic()
        if now - self._flushed >= FLUSH_S:
            self._file.flush()
            self._flushed = now

    def finish(self, outcomes: Dict[str, Tuple[str, str, bool]]) -> None:
        """Writes each device's (end, detail, confirmed) and closes the file; once."""
        if self.finished:
            return
        self.finished = True
        for device, writer in self._writers.items():
            end, detail, confirmed = outcomes.get(device, ("incomplete", "the scan did not finish writing this file",
                                                           False))
            writer.write_outcome({"end": end, "end_detail": detail, "samples": self._samples[device],
                                  "device_confirmed_end": int(confirmed)})
        self._file.close()

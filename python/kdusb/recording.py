# SPDX-License-Identifier: MIT
"""Recordings: a device's samples by scan group, with their time axis and what
the scan says about itself, as kdusb.load() reads them from a file and as
streams and scans give them to pandas and xarray::

    rec = kdusb.load("run.h5")        # also run.csv, old files, a file left by a killed scan
    rec.volts[:, 2]                   # channel 2, in volts: shape (groups,)
    rec.time                          # seconds of each group from the scan's start
    rec.metadata["rate_hz"]           # the file's keys (docs/file-layout.md)
    rec.to_dataframe(), rec.to_xarray()

Nothing here needs the library: files load on any machine with numpy (h5py
for HDF5, pandas and xarray for their forms).
"""
from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, Iterator, List, Mapping, Optional, Union

import numpy as np
import numpy.typing as npt

if TYPE_CHECKING:
    import pandas
    import xarray

#: What a scan group cut short by the scan's end holds for its missing channels.
RAW_FILL = -1
TAGS_FILL = 255
VOLTS_FILL = float("nan")

#: Files of kdusb's first releases: flat datasets, a value per sample.
FLAT_LAYOUT = 1

#: A metadata value: text, a number, (a file's `devices`) a list of names, or (a triggered scan's
#: `captures`) a dict per capture.
MetadataValue = Union[int, float, str, List[str], List[Dict[str, int]]]
Metadata = Dict[str, MetadataValue]


class Recording:
    """One device's scan: raw and volts shaped (groups, channels), the time
    of each group, the channel numbers, and the metadata under the keys of
    docs/file-layout.md. A group that the scan's end cut short is the last
    row, its missing channels holding RAW_FILL (-1) and NaN."""

    def __init__(self, raw: npt.NDArray[np.int32], volts: npt.NDArray[np.float64],
                 time: Optional[npt.NDArray[np.float64]], metadata: Metadata, *,
                 tags: Optional[npt.NDArray[np.uint8]] = None, path: Optional[str] = None,
                 complete: Optional[bool] = None, end: Optional[str] = None, units: str = "V") -> None:
        self.raw = raw            #: raw 24-bit codes, int32, shape (groups, channels)
        self.volts = volts        #: the same in volts, float64
        self.tags = tags          #: the device's channel tags (tagged scans), else None
        self.time = time          #: seconds of each group from the scan's start; None if the file gives no rate
        self.metadata = metadata  #: the scan's settings and outcome (rate_hz, channels, end, ...)
        self.path = path          #: the file read, None for a stream's or a scan's data
        self.complete = complete  #: False when the file says or shows it was cut short; None if it cannot tell
        self.end = end            #: how the scan ended, by today's name; None if not said
        self.units = units        #: units of `volts`

    @property
    def channels(self) -> int:
        """Channels of each group: the columns."""
        return int(self.raw.shape[1])

    @property
    def groups(self) -> int:
        """Scan groups: the rows."""
        return int(self.raw.shape[0])

    @property
    def channel(self) -> npt.NDArray[np.int64]:
        """The channel number of each column."""
        return np.arange(self.channels, dtype=np.int64)

    @property
    def samples(self) -> int:
        """Samples taken, all channels together (the fill of a cut group not counted)."""
        return int(np.count_nonzero(self.raw != RAW_FILL))

    @property
    def rate(self) -> Optional[float]:
        """The device's rate in Hz, all channels together; None if not said."""
        value = self.metadata.get("rate_hz")
        return float(value) if isinstance(value, (int, float)) and value else None

    @property
    def scan_rate(self) -> Optional[float]:
        """Scan groups per second (the rate per channel); None if not said."""
        value = self.metadata.get("scan_rate_hz")
        return float(value) if isinstance(value, (int, float)) and value else None

    @property
    def layout_version(self) -> Optional[int]:
        """The layout of the HDF5 file it came from (docs/file-layout.md): FLAT_LAYOUT for the first
        releases' files; None for a CSV file, a stream's or a scan's data."""
        found = self.metadata.get("layout_version")
        return int(found) if isinstance(found, (int, float)) else None

    def __repr__(self) -> str:
        where = f" from {self.path}" if self.path else ""
        rate = f" at {self.rate:g} Hz" if self.rate else ""
        return f"Recording({self.groups} groups of {self.channels} channels{rate}{where}, end {self.end})"

    def to_dataframe(self, raw: bool = False) -> "pandas.DataFrame":
        """A pandas DataFrame: a row per scan group indexed by `time` (s; the
        group's number if the file gives no rate), a column per channel (ch0,
        ch1, ...) in volts, or raw codes with raw=True; the metadata in `attrs`."""
        import pandas

        index = pandas.Index(self.time if self.time is not None else np.arange(self.groups),
                             name="time" if self.time is not None else "group")
        columns = [f"ch{c}" for c in range(self.channels)]
        frame = pandas.DataFrame(self.raw if raw else self.volts, index=index, columns=columns)
        frame.attrs.update(self.metadata)
        frame.attrs["units"] = "counts" if raw else self.units
        return frame

    def to_xarray(self) -> "xarray.Dataset":
        """An xarray Dataset: `volts` and `raw` (and `tags` when tagged) over
        the dimensions time (s) and channel, with those coordinates, and the
        metadata as attributes. Without a rate the first dimension is `group`."""
        import xarray

        first = "time" if self.time is not None else "group"
        dims = (first, "channel")
        data: Dict[str, Any] = {"volts": (dims, self.volts, {"units": self.units}),
                                "raw": (dims, self.raw, {"units": "counts"})}
        if self.tags is not None:
            data["tags"] = (dims, self.tags, {"units": "channel number"})
        coords: Dict[str, Any] = {"channel": ("channel", self.channel)}
        if self.time is not None:
            coords["time"] = ("time", self.time, {"units": "s"})
        return xarray.Dataset(data, coords=coords, attrs=dict(self.metadata))


class Recordings(Mapping[str, Recording]):
    """A file of several devices: each device's Recording by its group's name,
    in the file's order (`names`), and the file's own attributes."""

    def __init__(self, devices: Dict[str, Recording], metadata: Metadata, path: Optional[str] = None) -> None:
        self._devices = devices
        self.metadata = metadata  #: the file's root attributes (devices, layout_version)
        self.path = path          #: the file read

    @property
    def names(self) -> List[str]:
        """The devices' group names, in the file's order."""
        return list(self._devices)

    def __getitem__(self, name: str) -> Recording:
        return self._devices[name]

    def __iter__(self) -> Iterator[str]:
        return iter(self._devices)

    def __len__(self) -> int:
        return len(self._devices)

    def __repr__(self) -> str:
        return f"Recordings({', '.join(self.names)} from {self.path})"


def groups_of(flat: npt.NDArray[Any], channels: int, fill: Any) -> npt.NDArray[Any]:
    """Samples in scan order, shaped (groups, channels); a last group cut short is filled with `fill`."""
    channels = max(int(channels), 1)
    groups = -(-len(flat) // channels)
    shaped = np.full(groups * channels, fill, dtype=flat.dtype)
    shaped[:len(flat)] = flat
    return shaped.reshape(groups, channels)


def volts_of(raw: npt.NDArray[np.int32], zero: int, per_count: float) -> npt.NDArray[np.float64]:
    """Volts of raw codes; the fill stays NaN."""
    volts = (raw.astype(np.float64) - zero) * per_count
    volts[raw == RAW_FILL] = np.nan
    return volts


def group_times(groups: int, scan_rate: Optional[float], offset: float = 0.0) -> Optional[npt.NDArray[np.float64]]:
    """The time of each group: its number over the scan rate (groups per second), from `offset`."""
    if not scan_rate:
        return None
    return offset + np.arange(groups, dtype=np.float64) / float(scan_rate)


def _plan_metadata(plan: Any) -> Metadata:
    return {"rate_hz": float(plan.rate), "scan_rate_hz": float(plan.rate) / plan.channels,
            "channels": int(plan.channels), "tagged": int(plan.tagged), "requested_samples": int(plan.samples),
            "packets_per_read": int(plan.packets_per_read), "buffer_samples": int(plan.ring_samples),
            "scan_code": int(plan.scan_code)}


def from_block(block: Any) -> Recording:
    """A stream's Block as a Recording: its groups, from the block's time."""
    rate = float(block.rate) if block.rate else 0.0
    channels = block.channels
    metadata: Metadata = {"channels": channels, "tagged": int(block.tags is not None),
                                "first_sample": int(block.first_sample)}
    if rate:
        metadata.update(rate_hz=rate, scan_rate_hz=rate / channels)
    return Recording(block.raw, block.volts, group_times(block.groups, rate / channels, block.time), metadata,
                     tags=block.tags)


def from_scan(result: Any) -> Recording:
    """A scan's ScanResult as a Recording: by scan group, from the scan's start."""
    plan = result.plan
    metadata = _plan_metadata(plan)
    metadata.update(end=str(result.end), device_confirmed_end=int(result.device_confirmed_end),
                    samples=len(result.raw))
    raw = groups_of(np.asarray(result.raw, dtype=np.int32), plan.channels, RAW_FILL)
    volts = groups_of(np.asarray(result.volts, dtype=np.float64), plan.channels, VOLTS_FILL)
    tags = groups_of(np.asarray(result.tags, dtype=np.uint8), plan.channels, TAGS_FILL) if plan.tagged else None
    time = group_times(len(raw), plan.rate / plan.channels)
    captures = getattr(result, "captures", ())
    if captures and time is not None:
        # A triggered scan's captures, one after another: each group's time is its place in the device's
        # stream, and the captures are as a file's (kdusb.load()).
        rows = [c.start // plan.channels for c in captures]
        metadata["captures"] = [{"row": row, "first_sample": c.first_sample, "trigger_sample": c.trigger_sample,
                                 "pretrigger_samples": c.pretrigger} for row, c in zip(rows, captures)]
        time = capture_times(len(raw), rows, [c.first_sample for c in captures], plan.channels,
                             plan.rate / plan.channels)
    return Recording(raw, volts, time, metadata, tags=tags, complete=True, end=str(result.end))


def capture_times(groups: int, rows: npt.ArrayLike, first_samples: npt.ArrayLike, channels: int,
                  scan_rate: float, offset: float = 0.0) -> npt.NDArray[np.float64]:
    """The time of each group of captures written one after another: its
    group's in the device's stream, from the row where each capture starts
    and its first sample's index in the device's stream."""
    index = np.arange(groups, dtype=np.int64)
    starts = np.asarray(rows, dtype=np.int64).reshape(-1)
    if not len(starts):
        return np.asarray(offset + index / float(scan_rate), dtype=np.float64)
    which = np.maximum(np.searchsorted(starts, index, side="right") - 1, 0)
    firsts = np.asarray(first_samples, dtype=np.int64).reshape(-1)[which] // max(int(channels), 1)
    return np.asarray(offset + (firsts + index - starts[which]) / float(scan_rate), dtype=np.float64)

# SPDX-License-Identifier: MIT
"""Reading scan files: every file that kdusb and this package write, CSV
(layout long or wide) and HDF5 (also one whose writer was killed, and one of
several devices), and the files of earlier releases. The layout is
docs/file-layout.md::

    rec = kdusb.load("run.h5")    # a Recording (recording.py)
    many = kdusb.load("lab.h5")   # a file of several devices: Recordings, by group name
"""
from __future__ import annotations

import os
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from .recording import (FLAT_LAYOUT, RAW_FILL, TAGS_FILL, VOLTS_FILL, Recording, Recordings, capture_times,
                        group_times, groups_of)

HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
LONG_COLUMNS = "sample,channel,raw,volts"

# Keys that earlier releases (or other writers) gave a fact under, and today's.
EARLIER_KEYS = {"actual_rate_hz": "rate_hz", "serial": "device_serial", "start_utc": "started",
                "library": "library_version", "tool_version": "tool", "detail": "end_detail"}
# The names that files of earlier releases give some ends, and today's (the
# library's, KD_ScanEndName). Those files named every end the host had asked
# for "requested": a scan that reached its count, and one whose end the device
# did not confirm (as the detail, or HDF5's device_confirmed_end, says).
EARLIER_END_NAMES = {"host_overflow": "local_overflow", "start_failed": "start_refused"}
# The CSV header's numbers, typed as HDF5 stores them.
_INTEGER_KEYS = {"pretrigger_samples", "posttrigger_samples", "requested_captures", "vendor_id", "device_number", "channels", "tagged", "packets_per_read", "scan_code",
                 "buffer_samples", "requested_samples", "zero_volts_code", "samples", "device_confirmed_end",
                 "layout_version", "complete"}
_REAL_KEYS = {"trigger_hysteresis_v", "requested_rate_hz", "rate_hz", "requested_scan_rate_hz", "scan_rate_hz", "volts_per_count",
              "time_offset_s"}


def load(path: Union[str, "os.PathLike[str]"]) -> Union[Recording, Recordings]:
    """Reads a scan file, CSV or HDF5 (told apart by its first bytes, not its
    name): a Recording, or for a file of several devices a Recordings that
    gives each device's Recording by name. Raises ValueError for a file that
    is no scan file, OSError when it cannot be read."""
    path = os.fspath(path)
    with open(path, "rb") as f:
        hdf5 = f.read(8) == HDF5_SIGNATURE
    return load_hdf5(path) if hdf5 else load_csv(path)


# ---- metadata -----------------------------------------------------------------------------------
def _typed(key: str, text: str) -> Any:
    """A CSV header value typed as HDF5 stores it (tagged true/false as 1/0), an earlier key as today's."""
    key = EARLIER_KEYS.get(key, key)
    if key == "tagged" and text in ("true", "false"):
        return int(text == "true")
    try:
        if key in _INTEGER_KEYS:
            return int(text, 0)
        if key in _REAL_KEYS:
            return float(text)
    except ValueError:
        pass
    return text


def _today(metadata: Dict[str, Any]) -> Dict[str, Any]:
    """The metadata under today's keys (where a file has both, today's wins), and the end under today's name."""
    found: Dict[str, Any] = {}
    for key, value in metadata.items():
        now = EARLIER_KEYS.get(key, key)
        if now == key or now not in metadata:
            found[now] = value
    end = found.get("end")
    if end in EARLIER_END_NAMES:
        found["end"] = EARLIER_END_NAMES[end]
    elif end == "requested":
        detail = str(found.get("end_detail", ""))
        if found.get("device_confirmed_end") == 0 or "did not confirm the end" in detail:
            found["end"] = "unconfirmed_end"
        elif found.get("requested_samples"):
            found["end"] = "sample_count"
    if "scan_rate_hz" not in found and found.get("rate_hz") and found.get("channels"):
        found["scan_rate_hz"] = float(found["rate_hz"]) / int(found["channels"])
    return found


def _attribute(value: Any) -> Any:
    """An HDF5 attribute as a Python value: text as str, a number as int or float."""
    if isinstance(value, bytes):
        return value.decode("utf-8", errors="replace")
    if isinstance(value, np.ndarray):
        return [_attribute(v) for v in value.tolist()] if value.size != 1 else _attribute(value.item())
    if isinstance(value, np.generic):
        return value.item()
    return value


# ---- HDF5 ---------------------------------------------------------------------------------------
def open_hdf5(path: str) -> Any:
    """The h5py File of a scan file, for reading: also one whose writer is still
    writing it or was killed (kill -9), which HDF5 marks as open for write and
    h5py then refuses ("file is already open for write"). Such a file opens in
    HDF5's single-writer/multiple-reader mode (swmr=True), with what its writer
    had flushed; `h5clear -s FILE` (Debian's hdf5-tools) clears the mark for good."""
    import h5py

    try:
        return h5py.File(path, "r")
    except OSError as refused:
        try:
            return h5py.File(path, "r", swmr=True)
        except OSError:
            raise refused from None


def load_hdf5(path: str) -> Union[Recording, Recordings]:
    """An HDF5 scan file: one device's datasets in the root group, or a group
    per device named by the root attribute `devices`."""
    with open_hdf5(path) as f:
        root = {k: _attribute(v) for k, v in f.attrs.items()}
        if "devices" in root:
            names = root["devices"] if isinstance(root["devices"], list) else [root["devices"]]
            missing = [n for n in names if n not in f]
            if missing:
                raise ValueError(f"{path}: the devices {', '.join(missing)} have no group")
            return Recordings({n: _device_group(f[n], path, f"{path}:{n}") for n in names}, root, path)
        return _device_group(f, path, path)


def _device_group(group: Any, path: str, shown: str) -> Recording:
    """One device's recording, in the layout its attributes name."""
    metadata = _today({k: _attribute(v) for k, v in group.attrs.items()})
    flat = int(metadata.setdefault("layout_version", FLAT_LAYOUT)) == FLAT_LAYOUT
    if "volts" not in group or ("raw" not in group and not (flat and "channel" in group)):
        raise ValueError(f"{shown}: expected the datasets raw and volts")
    units = str(_attribute(group["volts"].attrs.get("units", "V")))
    if flat:
        raw, volts, tags = _flat_groups(group, metadata)
    else:
        raw = np.asarray(group["raw"][()], dtype=np.int32)
        volts = np.asarray(group["volts"][()], dtype=np.float64)
        tags = np.asarray(group["tags"][()], dtype=np.uint8) if "tags" in group else None
        if raw.ndim != 2 or raw.shape != volts.shape:
            raise ValueError(f"{shown}: expected raw and volts shaped (groups, channels)")
    if "time" in group:  # a writer that stores its time axis
        time: Optional[npt.NDArray[np.float64]] = np.asarray(group["time"][()], dtype=np.float64)
    elif "captures" in group and metadata.get("scan_rate_hz"):
        # A triggered scan's captures, one after another: each row's time is its group's in the device's stream.
        captures = np.asarray(group["captures"][()], dtype=np.int64).reshape(-1, 4)
        metadata["captures"] = [dict(zip(("row", "first_sample", "trigger_sample", "pretrigger_samples"),
                                         (int(v) for v in c))) for c in captures]
        time = capture_times(len(raw), captures[:, 0], captures[:, 1], raw.shape[1],
                             float(metadata["scan_rate_hz"]), float(metadata.get("time_offset_s", 0.0)))
    else:
        time = group_times(len(raw), metadata.get("scan_rate_hz"), float(metadata.get("time_offset_s", 0.0)))
    if "complete" in metadata:
        complete: Optional[bool] = metadata["complete"] == 1
    elif "end" in metadata:  # kdusb's files say "incomplete" until the scan writes its end
        complete = metadata["end"] != "incomplete"
    else:
        complete = False if metadata else None
    return Recording(raw, volts, time, metadata, tags=tags, path=path, complete=complete,
                     end=metadata.get("end"), units=units)


def _flat_groups(group: Any, metadata: Dict[str, Any]) -> Tuple[npt.NDArray[np.int32], npt.NDArray[np.float64],
                                                                 Optional[npt.NDArray[np.uint8]]]:
    """The first releases' flat datasets (a value per sample, the channel of each) by scan group."""
    volts = np.asarray(group["volts"][()], dtype=np.float64)
    channel = np.asarray(group["channel"][()], dtype=np.int64) if "channel" in group else None
    channels = _channel_count(metadata, channel)
    if "raw" in group:
        raw = np.asarray(group["raw"][()], dtype=np.int32)
    else:
        raw = _codes(volts, metadata)
    tags = None
    if metadata.get("tagged") and channel is not None:
        tags = groups_of(channel.astype(np.uint8), channels, TAGS_FILL)
    return groups_of(raw, channels, RAW_FILL), groups_of(volts, channels, VOLTS_FILL), tags


def _channel_count(metadata: Dict[str, Any], channel: Optional[npt.NDArray[np.int64]]) -> int:
    if metadata.get("channels"):
        return int(metadata["channels"])
    return int(channel.max()) + 1 if channel is not None and len(channel) else 1


def _codes(volts: npt.NDArray[np.float64], metadata: Dict[str, Any]) -> npt.NDArray[np.int32]:
    """Raw codes back from volts written to 1e-7 V (a code is 6e-7 V: each rounds back to its own)."""
    zero, per_count = _converter(metadata)
    codes = np.full(volts.shape, RAW_FILL, dtype=np.int32)
    known = ~np.isnan(volts)
    codes[known] = np.rint(volts[known] / per_count + zero).astype(np.int32)
    return codes


def _converter(metadata: Dict[str, Any]) -> Tuple[int, float]:
    """The code of 0 V and the volts per count: the file's, else the build's."""
    if "zero_volts_code" in metadata and "volts_per_count" in metadata:
        return int(metadata["zero_volts_code"]), float(metadata["volts_per_count"])
    try:
        from ._layout import VOLTS_PER_COUNT, ZERO_VOLTS_CODE
    except ImportError:
        raise ValueError("the file gives no volts_per_count and zero_volts_code to read its raw codes from its "
                         "volts") from None
    return int(ZERO_VOLTS_CODE), float(VOLTS_PER_COUNT)


# ---- CSV ----------------------------------------------------------------------------------------
def load_csv(path: str) -> Recording:
    """A CSV scan file: `# key: value` lines, the column row (sample,channel,
    raw,volts for layout long; time,ch0,ch1,... for layout wide), the rows, and
    the `# end: END; samples: N; detail: TEXT` line (`# end: NAME, samples: N`
    in earlier files). Files without the comment lines read too."""
    header: Dict[str, Any] = {}
    header_lines = 0
    columns: List[str] = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            header_lines += 1
            text = line.strip()
            if text.startswith("#"):
                key, sep, value = text[1:].partition(":")
                if sep:
                    header[key.strip()] = _typed(key.strip(), value.strip())
                continue
            columns = text.split(",")
            break
    wide = columns[:1] == ["time"] and all(c == f"ch{i}" for i, c in enumerate(columns[1:]))
    if ",".join(columns) != LONG_COLUMNS and not (wide and len(columns) > 1):
        raise ValueError(f"{path}: expected the columns {LONG_COLUMNS} (or time,ch0,ch1,...)")
    trailer = _last_comment(path)
    complete: Optional[bool] = None
    if trailer is not None:
        header.update(_end_line(trailer))
        complete = True
    elif header:  # a file with the header comments ends with the end line unless it was cut short
        complete = False
    metadata = _today(header)
    rows = _rows(path, header_lines, len(columns))
    if wide:
        metadata.setdefault("channels", len(columns) - 1)
        volts = rows[:, 1:]
        raw = _codes(volts, metadata)
        time: Optional[npt.NDArray[np.float64]] = rows[:, 0].copy()
        tags = None
    else:
        raw, volts, tags = _long_groups(rows, metadata)
        # A device's file of a scan of several devices gives its start on the run's clock.
        offset = float(metadata.get("time_offset_s", 0.0))
        time = group_times(len(raw), metadata.get("scan_rate_hz"), offset)
        if "trigger" in metadata and metadata.get("scan_rate_hz") and len(rows):
            # A triggered scan's rows: each group's time is its place in the device's stream.
            channels = raw.shape[1]
            time = offset + (rows[::channels, 0].astype(np.int64) // channels)[:len(raw)] / float(
                metadata["scan_rate_hz"])
    if "trigger" in metadata:
        metadata["captures"] = _csv_captures(path, header_lines, 1 if wide else max(1, raw.shape[1]))
    units = _csv_volt_units(str(metadata.get("units", "")))
    return Recording(raw, volts, time, metadata, tags=tags, path=path, complete=complete,
                     end=metadata.get("end"), units=units)


def _rows(path: str, skip: int, columns: int) -> npt.NDArray[np.float64]:
    """The data rows as floats; an empty field (a wide group cut short) is NaN."""
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # numpy warns of a file with no rows
        data = np.genfromtxt(path, delimiter=",", comments="#", skip_header=skip, dtype=np.float64,
                             filling_values=np.nan, ndmin=2)
    return data.reshape(-1, columns) if data.size else np.zeros((0, columns))


def _long_groups(rows: npt.NDArray[np.float64], metadata: Dict[str, Any]) -> Tuple[
        npt.NDArray[np.int32], npt.NDArray[np.float64], Optional[npt.NDArray[np.uint8]]]:
    """The long layout's rows (sample, channel, raw, volts) placed by sample number into (groups, channels)."""
    sample = rows[:, 0].astype(np.int64)
    channel = rows[:, 1].astype(np.int64)
    channels = _channel_count(metadata, channel)
    if "trigger" in metadata:  # captures, one after another in whole groups: placed in their order
        sample = np.arange(len(sample), dtype=np.int64)
    groups = int(sample.max()) // channels + 1 if len(sample) else 0
    raw = np.full((groups, channels), RAW_FILL, dtype=np.int32)
    volts = np.full((groups, channels), VOLTS_FILL)
    raw[sample // channels, sample % channels] = rows[:, 2].astype(np.int32)
    volts[sample // channels, sample % channels] = rows[:, 3]
    tags = None
    if metadata.get("tagged"):
        tags = np.full((groups, channels), TAGS_FILL, dtype=np.uint8)
        tags[sample // channels, sample % channels] = channel.astype(np.uint8)
    return raw, volts, tags


def _csv_captures(path: str, skip: int, lines_per_group: int) -> List[Dict[str, int]]:
    """A triggered scan's `# capture: N; first_sample: F; ...` lines, each
    with `row`, its capture's first scan group in the file, as HDF5's
    `captures` dataset gives them."""
    found: List[Dict[str, int]] = []
    lines = 0
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f):
            if number < skip:
                continue
            if line.startswith("# capture:"):
                keys = {key.strip(): value.strip() for key, _, value in
                        (part.partition(":") for part in line[1:].split(";"))}
                found.append({"row": lines // lines_per_group, **{k: int(keys.get(k, "0")) for k in (
                    "first_sample", "trigger_sample", "pretrigger_samples")}})
            elif not line.startswith("#") and line.strip():
                lines += 1
    return found


def _end_line(text: str) -> Dict[str, Any]:
    """`end: NAME; samples: N; detail: TEXT` (the detail last, for it may hold
    `; `), or `end: NAME, samples: N`, as keys and values."""
    parts = text.split(";", 2) if ";" in text else text.split(",")
    found: Dict[str, Any] = {}
    for part in parts:
        key, _, value = part.partition(":")
        found[key.strip()] = _typed(key.strip(), value.strip())
    return found


def _csv_volt_units(text: str) -> str:
    """The volts column's units from `sample=index, ..., volts=V` (or `volts: V`); V for a wide file."""
    for part in text.split(","):
        key, sep, value = part.partition(":") if ":" in part else part.partition("=")
        if sep and key.strip() in ("volts", "chN") and value.strip():
            return value.strip()
    return "V"


def _last_comment(path: str) -> Optional[str]:
    """The text after `#` of the file's last line if it is an `end:` comment."""
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        f.seek(max(f.tell() - 4096, 0))
        tail = f.read().decode("utf-8", errors="replace").rstrip("\n").rsplit("\n", 1)[-1].strip()
    text = tail[1:].strip() if tail.startswith("#") else ""
    return text if text.startswith("end:") else None


# SPDX-License-Identifier: MIT
"""python3 -m kdusb.plot FILE OUT.png: draws a scan written by `kdusb scan` (CSV or HDF5).

The rate, the channels and the units come from the file itself; `--rate`
overrides the rate (and gives a time axis to a file that does not carry one).
One panel per channel. Long scans are thinned for drawing only, keeping each
stretch's lowest and highest sample so that no spike disappears.
"""
from __future__ import annotations

import argparse
import os
import sys
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

COLUMNS = "sample,channel,raw,volts"
DRAWN_POINTS = 4000  # per panel: about two per pixel column of the picture


@dataclass
class Scan:
    """A scan file's samples and what it says about itself."""

    path: str
    sample: npt.NDArray[np.int64]     #: index of each sample, all channels together
    channel: npt.NDArray[np.int64]    #: channel of each sample
    volts: npt.NDArray[np.float64]    #: value of each sample
    rate: Optional[float] = None      #: Hz, all channels together; None if the file does not say
    channels: List[int] = field(default_factory=list)  #: the channels scanned
    units: str = "V"                  #: units of `volts`
    metadata: Dict[str, str] = field(default_factory=dict)  #: the file's other keys, as text
    complete: Optional[bool] = None   #: False when the file says (or shows) that it was cut short
    end: Optional[str] = None         #: how the scan ended, by today's name (also in metadata); None if not said


def _number(text: Optional[str]) -> Optional[float]:
    try:
        return float(text) if text is not None else None
    except ValueError:
        return None


def load_csv(path: str) -> Scan:
    """A CSV written by kdusb scan: `# key: value` lines, the column row, the
    rows, and a trailing `# end: NAME, samples: N` line. Files without the
    comment lines read too."""
    metadata: Dict[str, str] = {}
    header_lines = 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            header_lines += 1
            text = line.strip()
            if text.startswith("#"):
                key, sep, value = text[1:].partition(":")
                if sep:
                    metadata[key.strip()] = value.strip()
                continue
            if text != COLUMNS:
                raise ValueError(f"{path}: expected the columns {COLUMNS}")
            break
        else:
            raise ValueError(f"{path}: expected the columns {COLUMNS}")
    trailer = _last_comment(path)
    data = np.loadtxt(path, delimiter=",", comments="#", skiprows=header_lines, usecols=(0, 1, 3), ndmin=2)
    complete: Optional[bool] = None
    if trailer is not None:
        metadata.update(_end_line(trailer))
        complete = True
    elif metadata:  # a file with the header comments ends with the end line unless it was cut short
        complete = False
    channel = data[:, 1].astype(np.int64)
    end = _end_by_todays_name(metadata)
    return Scan(path=path, sample=data[:, 0].astype(np.int64), channel=channel, volts=data[:, 2],
                rate=_number(_pick(metadata, "actual_rate_hz", "rate_hz")),
                channels=_channels(metadata, channel), units=_csv_volt_units(metadata.get("units", "")),
                metadata=metadata, complete=complete, end=end)


# Keys a scan file may give the same fact under: the first is the one kdusb
# writes now, the others those of earlier or other writers.
_SERIAL, _START = ("serial", "device_serial"), ("start_utc", "started")


def _pick(metadata: Dict[str, str], *keys: str) -> Optional[str]:
    return next((metadata[k] for k in keys if metadata.get(k)), None)


def _channels(metadata: Dict[str, str], channel: npt.NDArray[np.int64]) -> List[int]:
    count = _number(metadata.get("channels"))
    return list(range(int(count))) if count else sorted(int(c) for c in np.unique(channel))


def _end_line(text: str) -> Dict[str, str]:
    """`end: NAME; samples: N; detail: TEXT` (the detail last, for it may hold
    `; `), or `end: NAME, samples: N`, as keys and values."""
    parts = text.split(";", 2) if ";" in text else text.split(",")
    found = {}
    for part in parts:
        key, _, value = part.partition(":")
        found[key.strip()] = value.strip()
    return found


# The names that files of earlier releases give some ends, and today's (the
# library's, KD_ScanEndName, which kdusb writes now). Those files named every
# end the host had asked for "requested": a scan that reached its count, and
# one whose end the device did not confirm (as the detail, or HDF5's
# device_confirmed_end, says).
_EARLIER_END_NAMES = {"host_overflow": "local_overflow", "start_failed": "start_refused"}


def _end_by_todays_name(metadata: Dict[str, str]) -> Optional[str]:
    """The file's end under today's name; metadata["end"] is set to it."""
    end = metadata.get("end")
    if end is None:
        return None
    if end in _EARLIER_END_NAMES:
        end = _EARLIER_END_NAMES[end]
    elif end == "requested":
        detail = _pick(metadata, "detail", "end_detail") or ""
        if metadata.get("device_confirmed_end") == "0" or "did not confirm the end" in detail:
            end = "unconfirmed_end"
        elif _number(metadata.get("requested_samples")):
            end = "sample_count"
    metadata["end"] = end
    return end


def _csv_volt_units(text: str) -> str:
    """The volts column's units from `raw: counts, volts: V` (or `volts=V`)."""
    for part in text.split(","):
        key, sep, value = part.partition(":") if ":" in part else part.partition("=")
        if sep and key.strip() == "volts" and value.strip():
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


def load_hdf5(path: str) -> Scan:
    """An HDF5 file written by kdusb scan: the datasets raw, volts and channel,
    the scan's settings and outcome as root attributes."""
    with open_hdf5(path) as f:
        if "volts" not in f or "channel" not in f:
            raise ValueError(f"{path}: expected the datasets volts and channel")
        values = np.asarray(f["volts"][()], dtype=np.float64)
        channel = np.asarray(f["channel"][()], dtype=np.int64)
        metadata = {key: _attribute_text(value) for key, value in f.attrs.items()}
        units = _attribute_text(f["volts"].attrs.get("units", "V"))
    if "complete" in metadata:
        complete: Optional[bool] = metadata["complete"] == "1"
    elif "end" in metadata:  # kdusb's files say "incomplete" until the scan writes its end
        complete = metadata["end"] != "incomplete"
    else:  # a writer that writes the end last, or none at all
        complete = False if metadata else None
    return Scan(path=path, sample=np.arange(len(values), dtype=np.int64), channel=channel, volts=values,
                rate=_number(_pick(metadata, "rate_hz", "actual_rate_hz")), channels=_channels(metadata, channel),
                units=units, metadata=metadata, complete=complete, end=_end_by_todays_name(metadata))


def _attribute_text(value: Any) -> str:
    if isinstance(value, bytes):
        return value.decode("utf-8", errors="replace")
    if isinstance(value, np.ndarray) and value.size == 1:
        value = value.item()
    return str(value)


def load(path: str) -> Scan:
    """A scan file, CSV or HDF5 (by its first bytes, not its name)."""
    with open(path, "rb") as f:
        hdf5 = f.read(8) == b"\x89HDF\r\n\x1a\n"
    return load_hdf5(path) if hdf5 else load_csv(path)


def thin(x: npt.NDArray[Any], y: npt.NDArray[np.float64],
         points: int = DRAWN_POINTS) -> Tuple[npt.NDArray[Any], npt.NDArray[np.float64]]:
    """At most about `points` points to draw the line of (x, y): each stretch's
    lowest and highest sample, in their order. The data themselves are untouched."""
    stretches = points // 2
    if len(y) <= points or stretches < 1:
        return x, y
    edges = np.linspace(0, len(y), stretches + 1).astype(np.int64)
    low_at = np.empty(stretches, dtype=np.int64)
    high_at = np.empty(stretches, dtype=np.int64)
    for i, (a, b) in enumerate(zip(edges[:-1], edges[1:])):
        part = y[a:b]
        low_at[i], high_at[i] = a + int(np.argmin(part)), a + int(np.argmax(part))
    # each stretch's two points in time order
    index = np.column_stack((np.minimum(low_at, high_at), np.maximum(low_at, high_at))).ravel()
    return x[index], y[index]


def figure(scan: Scan, rate: Optional[float] = None) -> Any:
    """The matplotlib Figure of a scan: one panel per channel, units and rate in the titles."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rate = rate if rate is not None else scan.rate
    channels = scan.channels or [0]
    fig, axes = plt.subplots(len(channels), 1, sharex=True, squeeze=False,
                             figsize=(10, 1.5 + 1.7 * len(channels)), dpi=100)
    for ax, ch in zip(axes[:, 0], channels):
        mine = scan.channel == ch
        x = scan.sample[mine] / rate if rate else np.arange(int(mine.sum()))
        ax.plot(*thin(x, scan.volts[mine]), linewidth=0.8)
        ax.set_ylabel(f"channel {ch} ({scan.units})")
        ax.grid(True, alpha=0.3)
    axes[-1, 0].set_xlabel("time (s)" if rate else "sample of the channel")
    fig.suptitle(_title(scan, rate, len(channels)))
    fig.tight_layout()
    return fig


def _title(scan: Scan, rate: Optional[float], channels: int) -> str:
    name = os.path.basename(scan.path)
    words = [f"{name}: {len(scan.volts)} samples"]
    if rate:
        words.append(f"{rate:g} Hz ({rate / channels:g} Hz per channel)")
    device = scan.metadata.get("device_number")
    if device:
        serial = _pick(scan.metadata, *_SERIAL)
        words.append(f"device {device}" + (f" ({serial})" if serial else ""))
    start = _pick(scan.metadata, *_START)
    if start:
        words.append(start)
    end = scan.end
    if end and end not in ("sample_count", "time_limit", "requested"):
        words.append(f"end: {end}")
    if scan.complete is False:
        words.append("INCOMPLETE")
    return ", ".join(words)


def plot(path: str, png_path: str, rate: Optional[float] = None) -> Scan:
    """Draws the scan file `path` into `png_path`; returns what was read."""
    import matplotlib.pyplot as plt

    scan = load(path)
    fig = figure(scan, rate)
    fig.savefig(png_path)
    plt.close(fig)
    return scan


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command line; returns the exit status (0 drawn, 1 the file could not be read or drawn)."""
    parser = argparse.ArgumentParser(prog="python3 -m kdusb.plot",
                                     description="Draws a scan written by kdusb scan (CSV or HDF5).")
    parser.add_argument("file", help="the scan file (CSV or HDF5)")
    parser.add_argument("png", help="the picture to write")
    parser.add_argument("--rate", type=float,
                        help="the scan's rate in Hz, all channels together (default: the file's own)")
    args = parser.parse_args(argv)
    if args.rate is not None and not args.rate > 0:
        parser.error(f"--rate must be more than 0, not {args.rate:g}")
    try:
        scan = plot(args.file, args.png, args.rate)
    except (OSError, ValueError) as e:
        print(f"kdusb.plot: {e}", file=sys.stderr)
        return 1
    if scan.complete is False:
        print(f"kdusb.plot: {args.file} is incomplete (the scan did not write its end)", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

# SPDX-License-Identifier: MIT
"""python3 -m kdusb.plot FILE OUT.png: draws a scan written by `kdusb scan` (CSV or HDF5).

The file is read by kdusb.load(); the rate, the channels and the units come
from the file itself; `--rate` overrides the rate (and gives a time axis to a
file that does not carry one).
One panel per channel. Long scans are thinned for drawing only, keeping each
stretch's lowest and highest sample so that no spike disappears.
"""
from __future__ import annotations

import argparse
import os
import sys
from typing import Any, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

from . import files
from .files import open_hdf5
from .recording import Recording, Recordings

__all__ = ["DRAWN_POINTS", "figure", "load", "main", "open_hdf5", "plot", "thin"]

DRAWN_POINTS = 4000  # per panel: about two per pixel column of the picture


def load(path: str, device: Optional[str] = None) -> Recording:
    """The scan file `path` as kdusb.load() reads it; of a file of several
    devices, the one named `device` (default: the first)."""
    found = files.load(path)
    if isinstance(found, Recordings):
        name = device if device is not None else found.names[0]
        if name not in found:
            raise ValueError(f"{path} holds no device {name!r} (it holds {', '.join(found.names)})")
        return found[name]
    if device is not None:
        raise ValueError(f"{path} holds one device, not several: give no --device")
    return found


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


def figure(scan: Recording, rate: Optional[float] = None) -> Any:
    """The matplotlib Figure of a scan: one panel per channel, units and rate in the titles."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rate = rate if rate is not None else scan.rate
    channels = max(scan.channels, 1)
    if rate and rate != scan.rate or scan.time is None:
        x = np.arange(scan.groups) * channels / rate if rate else np.arange(scan.groups)
    else:
        x = scan.time
    fig, axes = plt.subplots(channels, 1, sharex=True, squeeze=False,
                             figsize=(10, 1.5 + 1.7 * channels), dpi=100)
    for ax, ch in zip(axes[:, 0], range(channels)):
        taken = ~np.isnan(scan.volts[:, ch])  # not the fill of a group the end cut short
        ax.plot(*thin(x[taken], scan.volts[taken, ch]), linewidth=0.8)
        ax.set_ylabel(f"channel {ch} ({scan.units})")
        ax.grid(True, alpha=0.3)
    axes[-1, 0].set_xlabel("time (s)" if rate else "sample of the channel")
    fig.suptitle(_title(scan, rate, channels))
    fig.tight_layout()
    return fig


def _title(scan: Recording, rate: Optional[float], channels: int) -> str:
    name = os.path.basename(scan.path or "")
    words = [f"{name}: {scan.samples} samples"]
    if rate:
        words.append(f"{rate:g} Hz ({rate / channels:g} Hz per channel)")
    device = scan.metadata.get("device_number")
    if device:
        serial = scan.metadata.get("device_serial")
        words.append(f"device {device}" + (f" ({serial})" if serial else ""))
    start = scan.metadata.get("started")
    if start:
        words.append(str(start))
    end = scan.end
    if end and end not in ("sample_count", "time_limit", "requested"):
        words.append(f"end: {end}")
    if scan.complete is False:
        words.append("INCOMPLETE")
    return ", ".join(words)


def plot(path: str, png_path: str, rate: Optional[float] = None, device: Optional[str] = None) -> Recording:
    """Draws the scan file `path` into `png_path`; returns what was read."""
    import matplotlib.pyplot as plt

    scan = load(path, device)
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
    parser.add_argument("--device", help="of a file of several devices, the one to draw (default: the first)")
    args = parser.parse_args(argv)
    if args.rate is not None and not args.rate > 0:
        parser.error(f"--rate must be more than 0, not {args.rate:g}")
    try:
        scan = plot(args.file, args.png, args.rate, args.device)
    except (OSError, ValueError) as e:
        print(f"kdusb.plot: {e}", file=sys.stderr)
        return 1
    if scan.complete is False:
        print(f"kdusb.plot: {args.file} is incomplete (the scan did not write its end)", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())

# SPDX-License-Identifier: MIT
"""python3 -m kdusb.plot FILE.csv OUT.png: draws a scan written by `kdusb scan`."""
import argparse
import sys

import numpy as np


def load(path):
    """The columns sample, channel, raw, volts of a scan's CSV file."""
    with open(path) as f:  # "# key: value" lines before the column row, and one at the end
        rows = [line for line in f if not line.startswith("#")][1:]
    data = np.loadtxt(rows, delimiter=",", ndmin=2) if rows else np.empty((0, 4))
    if data.shape[1] != 4:
        raise ValueError(f"{path}: expected the columns sample,channel,raw,volts")
    return data[:, 0].astype(np.int64), data[:, 1].astype(np.int64), data[:, 3]


def plot(csv_path, png_path, rate=None):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    sample, channel, volts = load(csv_path)
    fig, ax = plt.subplots(figsize=(10, 5), dpi=100)
    for ch in np.unique(channel):
        mine = channel == ch
        x = sample[mine] / rate if rate else np.arange(mine.sum())
        ax.plot(x, volts[mine], linewidth=1, label=f"channel {ch}")
    ax.set_xlabel("time (s)" if rate else "sample of the channel")
    ax.set_ylabel("volts")
    ax.set_title(f"{csv_path}: {len(sample)} samples")
    ax.grid(True, alpha=0.3)
    if len(sample):
        ax.legend(loc="center left", bbox_to_anchor=(1.0, 0.5))
    fig.tight_layout()
    fig.savefig(png_path)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m kdusb.plot", description=__doc__.split(":")[1].strip())
    parser.add_argument("csv", help="a scan written by kdusb scan (CSV)")
    parser.add_argument("png", help="the picture to write")
    parser.add_argument("--rate", type=float, help="the scan's rate in Hz, for a time axis in seconds")
    args = parser.parse_args(argv)
    try:
        plot(args.csv, args.png, args.rate)
    except (OSError, ValueError) as e:
        print(f"kdusb.plot: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

# SPDX-License-Identifier: MIT
"""A scan recorded to HDF5, then loaded into a pandas DataFrame: one row per
scan group indexed by its time, one column per channel, the file's settings
in `attrs`. Usage: python3 hdf5_to_pandas.py FILE.h5 [SECONDS]"""
import sys

import kdusb

path = sys.argv[1]
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
with kdusb.Device(rate=20000) as device, device.stream(channels=4, seconds=seconds) as stream:
    stream.record(path)
    for block in stream:
        pass  # each block is written as it is taken

frame = kdusb.load(path).to_dataframe()
print(frame.shape, list(frame.columns))
print(f"rate {frame.attrs['rate_hz']:g} Hz, end {frame.attrs['end']}")
print(frame.mean().round(4).to_string())

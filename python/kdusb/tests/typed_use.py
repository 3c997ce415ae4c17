# SPDX-License-Identifier: MIT
"""What a typed host sees of the package: mypy --strict checks this file (the
python_mypy test). assert_type fails on Any, so a name or a result that gives
Any to the user fails the suite. It is never run."""
from typing import Dict, List, Optional, Tuple, Union, assert_type

import numpy as np
import numpy.typing as npt

import kdusb


def stream_use(device: kdusb.Device) -> List[kdusb.Block]:
    kept: List[kdusb.Block] = []
    with device.stream(channels=4, block=1000, samples=100000) as s:
        assert_type(s, kdusb.Stream)
        for block in s:
            assert_type(block, kdusb.Block)
            assert_type(block.raw, npt.NDArray[np.int32])
            assert_type(block.volts, npt.NDArray[np.float64])
            assert_type(block.tags, Optional[npt.NDArray[np.uint8]])
            assert_type(block.first_sample, int)
            assert_type(block.time, float)
            kept.append(block)
            if len(kept) > 10:
                s.stop()
        assert_type(s.end, Optional[kdusb.ScanEnd])
        raw = np.zeros((1000, 4), dtype=np.int32)
        assert_type(s.read_into(raw, np.zeros((1000, 4), dtype=np.uint8), timeout=1.5), int)
        assert_type(s.read_into(raw, timeout=None), int)
        assert_type(s.samples, int)
    return kept


def scan_use(device: kdusb.Device) -> None:
    result = device.scan(channels=2, seconds=1)
    raw, volts, tags = result
    assert_type(raw, npt.NDArray[np.int32])
    assert_type(volts, npt.NDArray[np.float64])
    assert_type(tags, npt.NDArray[np.uint8])
    assert_type(result.shape, Tuple[int, int])
    assert_type(result.grouped(), Tuple[npt.NDArray[np.int32], npt.NDArray[np.float64], npt.NDArray[np.uint8]])
    assert_type(result.end, kdusb.ScanEnd)
    assert_type(result.plan, kdusb.ScanPlan)
    assert_type(kdusb.volts(raw), npt.NDArray[np.float64])


def errors_use(device: kdusb.Device) -> None:
    try:
        device.scan(channels=2, seconds=1)
    except kdusb.ScanInterrupted as stopped:
        assert_type(stopped.end, kdusb.ScanEnd)
        assert_type(stopped.result, Optional[kdusb.ScanResult])
    except kdusb.KdusbError as failed:
        assert_type(failed.end, Optional[kdusb.ScanEnd])
        assert_type(failed.result, Optional[kdusb.ScanResult])


def files_use(device: kdusb.Device) -> None:
    found = kdusb.load("run.h5")
    assert_type(found, Union[kdusb.Recording, kdusb.Recordings])
    rec = found if isinstance(found, kdusb.Recording) else found[found.names[0]]
    assert_type(rec.raw, npt.NDArray[np.int32])
    assert_type(rec.volts, npt.NDArray[np.float64])
    assert_type(rec.tags, Optional[npt.NDArray[np.uint8]])
    assert_type(rec.time, Optional[npt.NDArray[np.float64]])
    assert_type(rec.rate, Optional[float])
    assert_type(rec.complete, Optional[bool])
    assert_type(rec.end, Optional[str])
    assert_type(rec.metadata["rate_hz"], Union[int, float, str, List[str], List[Dict[str, int]]])
    with device.stream(channels=2, samples=10) as s:
        recorder = s.record("run.csv", layout="wide")
        assert_type(recorder.path, str)
        assert_type(recorder.samples, int)

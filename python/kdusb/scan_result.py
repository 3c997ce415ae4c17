# SPDX-License-Identifier: MIT
"""What a scan gives: its samples and how it ended (ScanResult), with the
settings it ran with (ScanPlan)."""
from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Tuple

import numpy as np
import numpy.typing as npt

from .ends import ScanEnd

if TYPE_CHECKING:
    import pandas
    import xarray

Int32Array = npt.NDArray[np.int32]
UInt8Array = npt.NDArray[np.uint8]
FloatArray = npt.NDArray[np.float64]


@dataclass(frozen=True)
class ScanPlan:
    """A scan's settings, checked, as Device.plan_scan() gives them and ScanResult.plan keeps them."""

    rate: float            #: the device's rate in Hz, all channels together
    channels: int          #: channels 0 .. channels-1, in turn
    tagged: bool           #: the device tags each sample with its channel
    samples: int           #: samples to take, all channels together; 0 for a stream until stopped
    packets_per_read: int  #: 32-byte packets per USB read
    ring_samples: int      #: the ring the library fills and the host empties
    scan_code: int         #: the scan command the device gets


@dataclass(frozen=True)
class Capture:
    """Where one capture of a triggered scan lies in its result."""

    number: int          #: the capture's number, from 0
    start: int           #: the index in the result's raw, volts and tags of its first sample
    first_sample: int    #: the index of its first sample in the device's stream
    trigger_sample: int  #: the index in the device's stream of the sample that triggered it
    pretrigger: int      #: its samples before the trigger's scan group
    samples: int         #: its samples, all channels together

    @property
    def trigger_index(self) -> int:
        """The index in the result's arrays of the sample that triggered it."""
        return self.start + self.trigger_sample - self.first_sample


class ScanResult(Tuple[Int32Array, FloatArray, UInt8Array]):
    """A scan's samples and how it ended; unpacks as raw, volts, tags (1-D,
    interleaved channel after channel); shape and grouped() give them by scan group."""

    rate: float                 #: the device's rate, all channels together
    channels: int               #: channels scanned
    end: ScanEnd                #: how the scan ended
    device_confirmed_end: bool  #: the device answered the end-scan command as expected
    interrupted: bool           #: ended before the samples asked for (stop() or Ctrl-C)
    plan: ScanPlan              #: the settings it ran with
    captures: Tuple[Capture, ...] = ()  #: a triggered scan's captures, in order (none without a trigger)

    def __new__(cls, raw: Int32Array, volts: FloatArray, tags: UInt8Array, rate: float, channels: int,
                end: ScanEnd, device_confirmed_end: bool, interrupted: bool, plan: ScanPlan) -> "ScanResult":
        result = tuple.__new__(cls, (raw, volts, tags))
        result.rate, result.channels, result.end = rate, channels, end
        result.device_confirmed_end, result.interrupted, result.plan = device_confirmed_end, interrupted, plan
        return result

    @property
    def raw(self) -> Int32Array:
        """Raw 24-bit codes, one per sample."""
        return self[0]

    @property
    def volts(self) -> FloatArray:
        """The same in volts."""
        return self[1]

    @property
    def tags(self) -> UInt8Array:
        """Channel of each sample (the device's tag when tagged)."""
        return self[2]

    @property
    def shape(self) -> Tuple[int, int]:
        """(groups, channels): the whole scan groups in the result."""
        return len(self[0]) // self.channels, self.channels

    def grouped(self) -> Tuple[Int32Array, FloatArray, UInt8Array]:
        """raw, volts and tags of the whole scan groups, shaped (groups, channels) (views, no copies)."""
        groups, channels = self.shape
        whole = groups * channels
        return (self[0][:whole].reshape(groups, channels), self[1][:whole].reshape(groups, channels),
                self[2][:whole].reshape(groups, channels))

    def __repr__(self) -> str:
        return (f"ScanResult({len(self[0])} samples of {self.channels} channels at {self.rate:g} Hz, "
                f"end {self.end})")

    def to_dataframe(self, raw: bool = False) -> "pandas.DataFrame":
        """The scan as a pandas DataFrame: a row per group indexed by its time (s), a column per channel."""
        from .recording import from_scan

        return from_scan(self).to_dataframe(raw)

    def to_xarray(self) -> "xarray.Dataset":
        """The scan as an xarray Dataset over time (s) and channel (Recording.to_xarray())."""
        from .recording import from_scan

        return from_scan(self).to_xarray()

# SPDX-License-Identifier: MIT
"""ctypes declarations of libKD_USB2's exported interface and its extensions.

At import the library is loaded, every declared function must exist in it,
and the records and variables must have the sizes and offsets that the
build's header gives them (kdusb/_layout.py, generated from KD_USB2.h).
The functions and variables are attributes of this module: B.EX_SignOn(...),
B.fSignedOn.value, B.scanStruct.uiMaxScans.
"""
from __future__ import annotations

import ctypes as C
from typing import Any, Dict, List, Tuple, Type

from . import _log
from ._library import LibraryError, generated, load_library

_layout = generated("_layout")

u8, u16, i32, u32, i64, f64 = C.c_ubyte, C.c_uint16, C.c_int32, C.c_uint32, C.c_int64, C.c_double
ptr = C.c_void_p  # libusb handles, lists and transfers stay opaque here
RING_SLOTS = 10


class ScanControlBlock(C.Structure):
    _fields_ = [
        ("fLocalBufferWrap", u8),
        ("iScanStatus", i32),
        ("iScanStarted", i32),
        ("fScanEnded", u8),
        ("paSamples", C.POINTER(i32)),
        ("paChanTags", C.POINTER(u8)),
        ("iPacketsPerRead", i32),
        ("uiWriteIndex", u32),
        ("aSpare", u8 * 8),
        ("uiMaxScans", u32),
        ("iScanCommand", i32),
        ("iScanChannels", i32),
        ("uiScansInBuff", u32),
    ]


class ReadRequestRing(C.Structure):
    _fields_ = [
        ("aiCompleted", i32 * RING_SLOTS),
        ("apBuffers", C.POINTER(u8) * RING_SLOTS),
        ("apTransfers", ptr * RING_SLOTS),
        ("aiClockStamps", i32 * RING_SLOTS),
        ("afInFlight", u8 * RING_SLOTS),
    ]


class KD_DeviceInfo(C.Structure):  # extension
    _fields_ = [
        ("usNumber", u16),
        ("bBus", u8),
        ("bAddress", u8),
        ("szPortPath", C.c_char * 32),
        ("szSerial", C.c_char * 64),
        ("szProduct", C.c_char * 64),
    ]


class KD_StreamConfig(C.Structure):  # extension
    _fields_ = [
        ("dblRate", f64),
        ("ulSamples", C.c_uint64),
        ("iChannels", i32),
        ("iPacketsPerRead", i32),
        ("uiRingSamples", u32),
        ("uiSeconds", u32),
        ("iScanCode", i32),
        ("fTagged", u8),
        ("fNoReadTimeLimit", u8),
        ("aSpare", u8 * 2),
    ]


class StreamStatusRecord(C.Structure):  # extension: struct KD_StreamStatus (the function has its name here)
    _fields_ = [
        ("ulSamplesDelivered", C.c_uint64),
        ("ulSamplesWaiting", C.c_uint64),
        ("ulSamplesReceived", C.c_uint64),
        ("iEnd", i32),
        ("iPacketsPerRead", i32),
        ("uiRingSamples", u32),
        ("fRunning", u8),
        ("fEndConfirmed", u8),
        ("aSpare", u8 * 2),
        ("szReason", C.c_char * 128),
    ]


class KD_StreamTrigger(C.Structure):  # extension
    _fields_ = [
        ("iKind", i32),
        ("iChannel", i32),
        ("dblLevel", f64),
        ("dblHysteresis", f64),
        ("ulPreSamples", C.c_uint64),
        ("ulPostSamples", C.c_uint64),
        ("uiCaptures", u32),
        ("bMask", u8),
        ("aSpare", u8 * 3),
    ]


class KD_StreamCapture(C.Structure):  # extension
    _fields_ = [
        ("ulCapture", C.c_uint64),
        ("ulFirstSample", C.c_uint64),
        ("ulTriggerSample", C.c_uint64),
        ("ulPreSamples", C.c_uint64),
        ("ulSamples", C.c_uint64),
        ("ulOffset", C.c_uint64),
    ]


class KD_StreamSettings(C.Structure):  # extension
    _fields_ = [
        ("dblRate", f64),
        ("ulGroups", C.c_uint64),
        ("ulTimeLimitGroups", C.c_uint64),
        ("iChannels", i32),
        ("iPacketsPerRead", i32),
        ("iMostPacketsPerRead", i32),
        ("iScanCode", i32),
        ("uiRingSamples", u32),
        ("uiReadSamples", u32),
        ("fTagged", u8),
        ("fReadTimeLimit", u8),
        ("aSpare", u8 * 6),
        ("szField", C.c_char * 24),
        ("szReason", C.c_char * 128),
    ]


RECORDS: Dict[str, Type[C.Structure]] = {
    "ScanControlBlock": ScanControlBlock, "ReadRequestRing": ReadRequestRing, "KD_DeviceInfo": KD_DeviceInfo,
    "KD_StreamConfig": KD_StreamConfig, "KD_StreamStatus": StreamStatusRecord,
    "KD_StreamTrigger": KD_StreamTrigger, "KD_StreamCapture": KD_StreamCapture,
    "KD_StreamSettings": KD_StreamSettings,
}

VARIABLES: Dict[str, Any] = {
    "str_tx": u8 * 8, "dataOut": C.POINTER(u8), "iLenIn": i32, "iLenOut": i32, "iRetCode": i32,
    "iErr": i32, "fAllowPrintf": u8, "bDBG": u8, "fSignedOn": u8, "hDevice_global": ptr, "devs": C.POINTER(ptr),
    "cnt": i64, "fDone": u8, "dblActualRate": f64, "dblDevActualRate": f64, "usDeviceID": u16,
    "bSingleChanScanChan": u8, "scanStruct": ScanControlBlock, "scan_read_callback_struct": ReadRequestRing,
    "fContinuousScan": u8, "fTimedScan": u8, "fScanSeconds": u8, "fScanMinutes": u8, "fScanHours": u8,
    "fContScanDone": u8, "uiScanSeconds": u32, "uiScanMinutes": u32, "uiScanHours": u32, "dblDataRate": f64,
    "fScanThreadWait": u8, "fUSB_ERROR": u8, "fPossibleScanPower_Err": u8, "fPossibleScanUSB_Err": u8,
    "fBadScanEnd": u8, "fEndScanTokenSent": u8, "fGotCorrectEndScanCodes": u8, "aEndScanCodes": u8 * 5,
    "paEndScanCodes": C.POINTER(u8), "bCurrentCall": u8,
}

P = C.POINTER
FUNCTIONS: Dict[str, Tuple[Any, List[Any]]] = {
    "AllowPrintf": (None, [u8]),
    "testVal": (None, [u16]),
    "initUsbLib": (u8, [P(u16), u8]),
    "checkConnectKadmor": (u8, [u16, P(u8), P(u8)]),
    "checkDevConnect": (u8, [ptr, P(i32)]),
    "EX_ConnectAllDevices": (u8, [P(u8), P(u16), P(f64)]),
    "closeDev": (u8, []),
    "clearDevHandle": (u8, [u16]),
    "calcRateCodes": (u8, [P(u8), P(u8), P(u8), u16, P(f64)]),
    "EX_GetCalculatedRate": (u8, [u16, P(f64)]),
    "sendSignon": (u8, [ptr, u16, u8, P(f64), u8, P(i32)]),
    "EX_SignOn": (u8, [u16, u8, f64]),
    "EX_ConnectOneDevice": (u8, [u16, u8, f64]),
    "sendRate": (u8, [ptr, u16, P(f64), u8, P(i32)]),
    "EX_SendRate": (u8, [u16, P(f64)]),
    "resetDevFirmware": (u8, [u16]),
    "resetSimple": (u8, [ptr, u16, u8, u8, P(i32)]),
    "sendSignonToken": (u8, [u16]),
    "getConversion": (u8, [ptr, u16, P(f64), P(u8), u8, P(i32)]),
    "getDigitalInput": (u8, [ptr, u16, P(u8), u8, P(i32)]),
    "EX_GetOneConversion": (u8, [u16, P(f64)]),
    "EX_GetDigin": (u8, [u16, P(u8)]),
    "sendChan": (u8, [ptr, u16, u8, u8, P(i32)]),
    "setDigout": (u8, [ptr, u16, u8, u8, P(i32)]),
    "setDAC": (u8, [ptr, u16, u8, P(f64), u8, P(i32)]),
    "EX_SendChan": (u8, [u16, u8, P(u8)]),
    "EX_SendDigout": (u8, [u16, u8]),
    "EX_SendDAC": (u8, [u16, f64, u8]),
    "EX_SendDAC_noWait": (u8, [u16, f64, u8]),
    "doSyscal": (u8, [ptr, u16, u8, P(i32)]),
    "doFullscaleCal": (u8, [ptr, u16, u8, P(i32)]),
    "doOffsetCal": (u8, [ptr, u16, u8, P(i32)]),
    "doScan": (ptr, [ptr]),
    "scanReadCallback": (None, [ptr]),
    # extensions
    "KD_ListDevices": (i32, [P(KD_DeviceInfo), i32]),
    "KD_OpenDevice": (u8, [u16, u8, u8, u8]),
    "KD_OpenFailure": (C.c_char_p, []),
    "KD_DeviceHolder": (i32, [u8, u8, P(i32), C.c_char_p, i32]),
    "KD_StreamStart": (u8, [P(KD_StreamConfig)]),
    # samples and tags as addresses: the reads go straight into numpy arrays, at an offset
    "KD_StreamRead": (i32, [ptr, ptr, u32, i32]),
    "KD_StreamStop": (u8, []),
    "KD_StreamStatus": (u8, [P(StreamStatusRecord)]),
    "KD_StreamStartTriggered": (u8, [P(KD_StreamConfig), P(KD_StreamTrigger)]),
    "KD_StreamReadCapture": (i32, [ptr, ptr, u32, i32, P(KD_StreamCapture)]),
    "KD_ScanEndName": (C.c_char_p, [i32]),
    "KD_StreamCheckConfig": (u8, [P(KD_StreamConfig), f64, P(KD_StreamSettings)]),
    "KD_SetLogCallback": (None, [ptr, ptr]),  # a ctypes CFUNCTYPE(None, c_char_p, c_void_p) as the callback
    "KD_LastError": (C.c_char_p, []),
    "KD_Volts": (f64, [i32]),
    # device handles: a KD_Device * stays opaque (an address)
    "KD_DeviceOpen": (ptr, [u16, u8, u8, C.c_char_p, u8, P(i32)]),
    "KD_DeviceClose": (None, [ptr]),
    "KD_DeviceDescribe": (u8, [ptr, P(KD_DeviceInfo)]),
    "KD_DeviceFailure": (C.c_char_p, [ptr]),
    "KD_DeviceStatus": (i32, [ptr]),
    "KD_DeviceSignOn": (u8, [ptr, f64]),
    "KD_DeviceCheckSignedOn": (u8, [ptr]),
    "KD_DeviceRate": (f64, [ptr]),
    "KD_DeviceSetRate": (u8, [ptr, P(f64)]),
    "KD_DeviceReadVolts": (u8, [ptr, P(f64)]),
    "KD_DeviceReadDigitalInputs": (u8, [ptr, P(u8)]),
    "KD_DeviceSetDigitalOutputs": (u8, [ptr, u8]),
    "KD_DeviceSetDAC": (u8, [ptr, f64]),
    "KD_DeviceSelectChannel": (u8, [ptr, u8]),
    "KD_DeviceCalibrate": (u8, [ptr, i32]),
    "KD_DeviceStreamStart": (u8, [ptr, P(KD_StreamConfig)]),
    "KD_DeviceStreamRead": (i32, [ptr, ptr, ptr, u32, i32]),
    "KD_DeviceStreamStop": (u8, [ptr]),
    "KD_DeviceStreamStatus": (u8, [ptr, P(StreamStatusRecord)]),
    "KD_DeviceStreamStartTriggered": (u8, [ptr, P(KD_StreamConfig), P(KD_StreamTrigger)]),
    "KD_DeviceStreamReadCapture": (i32, [ptr, ptr, ptr, u32, i32, P(KD_StreamCapture)]),
}

VENDOR_ID: int = _layout.VENDOR_ID


def layout_mismatches() -> List[str]:
    """Where the declarations above differ from the header's layout."""
    if C.sizeof(ptr) != _layout.POINTER_SIZE:
        return _scaled_mismatches(C.sizeof(ptr) - _layout.POINTER_SIZE)
    problems = []
    for name, cls in RECORDS.items():
        size, fields = _layout.RECORDS[name]
        if C.sizeof(cls) != size:
            problems.append(f"{name} has {C.sizeof(cls)} bytes here, {size} in the header")
        for field, (offset, fsize) in fields.items():
            mine = getattr(cls, field, None)
            if mine is None or (mine.offset, mine.size) != (offset, fsize):
                here = "missing" if mine is None else f"offset {mine.offset}, size {mine.size}"
                problems.append(f"{name}.{field}: {here} here, offset {offset}, size {fsize} in the header")
    for name, ctype in VARIABLES.items():
        if C.sizeof(ctype) != _layout.VARIABLES.get(name):
            problems.append(f"{name}: {C.sizeof(ctype)} bytes here, {_layout.VARIABLES.get(name)} in the header")
    return problems


def _scaled_mismatches(more: int) -> List[str]:
    """The check where pointers have `more` bytes than where the header was
    measured (the package's files are the same on every architecture): the
    fields in the header's order, each of the header's size with its pointers
    scaled. The offsets follow from the sizes by the C rule that ctypes
    applies itself, so they are not compared, nor the records' own sizes."""
    pointers: Dict[str, int] = _layout.POINTERS
    problems = []
    for name, cls in RECORDS.items():
        fields = _layout.RECORDS[name][1]
        mine = [f[0] for f in cls._fields_]
        if mine != list(fields):
            problems.append(f"{name} has the fields {', '.join(mine)} here, {', '.join(fields)} in the header")
            continue
        for field, (_, fsize) in fields.items():
            want = fsize + more * pointers.get(f"{name}.{field}", 0)
            if getattr(cls, field).size != want:
                problems.append(f"{name}.{field}: size {getattr(cls, field).size} here, {want} in the header")
    for name, ctype in VARIABLES.items():
        if hasattr(ctype, "_fields_"):
            continue  # a record: its fields are checked above
        want = _layout.VARIABLES.get(name, 0) + more * pointers.get(name, 0)
        if C.sizeof(ctype) != want:
            problems.append(f"{name}: {C.sizeof(ctype)} bytes here, {want} in the header")
    return problems


def _bind() -> Tuple[C.CDLL, str, Dict[str, Any]]:
    problems = layout_mismatches()
    if problems:
        raise LibraryError("the kdusb binding does not match KD_USB2.h: " + "; ".join(problems))
    lib, path = load_library()
    missing = [n for n in list(FUNCTIONS) + list(VARIABLES) if not hasattr(lib, n)]
    if missing:
        raise LibraryError(f"{path} is too old or not libKD_USB2: it lacks {', '.join(missing)}")
    names: Dict[str, Any] = {}
    for name, (restype, argtypes) in FUNCTIONS.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = restype, argtypes
        names[name] = f
    for name, ctype in VARIABLES.items():
        names[name] = ctype.in_dll(lib, name)
    return lib, path, names


LIBRARY, LIBRARY_PATH, _names = _bind()
_log.install(_names["KD_SetLogCallback"])


def __getattr__(name: str) -> Any:
    """The library's functions and variables, by their C names."""
    try:
        return _names[name]
    except KeyError:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None



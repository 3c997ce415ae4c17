# SPDX-License-Identifier: MIT
"""Scan files into analysis: kdusb.load() reads every file that kdusb and the
package write (and the first releases' flat HDF5 files, and a file of several
devices) into (groups, channels) arrays with their time axis and metadata;
Stream.record() writes the files kdusb writes, with the same layout and
attributes; recordings, scan results and blocks go to pandas and xarray."""
import os
import subprocess

import numpy as np
import pytest

import kdusb
from kdusb import recorder as R
from kdusb.recording import RAW_FILL, Recording, Recordings
from kdusb.trigger import Trigger, TriggerPlan

from sim_run import sim_python

h5py = pytest.importorskip("h5py")
try:
    import xarray  # noqa: F401 - optional: its cases skip where it is missing
    XARRAY = True
except ImportError:
    XARRAY = False

VOLTS_PER_COUNT, ZERO = 5.9604645e-7, 0x800000
RATE = 4096.0


def kdusb_scan(out, *args, rate=RATE):
    """`kdusb scan` of the counter signal (each sample one more than the last, from 0) to `out`."""
    p = subprocess.run([os.environ["KDUSB_SIM"], "--signal", "counter", "--", os.environ["KDUSB_TOOL"], "scan",
                        "--rate", f"{rate:g}", "--out", str(out), *map(str, args)], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    return out


def python_record(out, channels, samples, **record):
    """The same scan from Python: a stream recorded to `out` by Stream.record()."""
    p = sim_python(f"""
        import kdusb
        with kdusb.Device(rate={RATE}) as dev:
            with dev.stream(channels={channels}, samples={samples}) as s:
                s.record({str(out)!r}, **{record!r})
                for block in s:
                    pass
        """, "--signal", "counter")
    assert p.returncode == 0, p.stderr
    return out


def level_below(code):
    """Half a count below `code`'s volts: a rise above it comes at the counter's sample of that code."""
    return (code - ZERO - 0.5) * VOLTS_PER_COUNT


def counter_groups(samples, channels):
    """The counter's samples by scan group, the last group's missing channels filled."""
    groups = -(-samples // channels)
    raw = np.full(groups * channels, RAW_FILL)
    raw[:samples] = np.arange(samples)
    return raw.reshape(groups, channels)


# ---- kdusb's files ------------------------------------------------------------------------------
@pytest.mark.parametrize("name, args, channels, samples", [
    ("long.csv", ["--samples", 100], 3, 100),         # a last group cut short
    ("wide.csv", ["--samples", 100, "--layout", "wide"], 3, 100),
    ("run.h5", ["--samples", 100], 3, 100),
    ("tagged.h5", ["--samples", 40, "--tagged"], 2, 40),
    ("tagged.csv", ["--samples", 40, "--tagged"], 2, 40),
    ("gzip.h5", ["--seconds", 1, "--compress", "gzip"], 1, 4096),
])
def test_loads_what_kdusb_writes_by_scan_group(tmp_path, name, args, channels, samples):
    rec = kdusb.load(kdusb_scan(tmp_path / name, "--channels", channels, *args))
    assert isinstance(rec, Recording) and rec.complete and rec.end == "sample_count"
    assert rec.layout_version == (2 if name.endswith(".h5") else None)
    assert rec.raw.shape == rec.volts.shape == (-(-samples // channels), channels) and rec.samples == samples
    assert np.array_equal(rec.raw, counter_groups(samples, channels))
    taken = rec.raw != RAW_FILL
    assert np.allclose(rec.volts[taken], (rec.raw[taken] - ZERO) * VOLTS_PER_COUNT, rtol=0, atol=1e-7)
    assert np.isnan(rec.volts[~taken]).all()
    assert np.allclose(rec.time, np.arange(rec.groups) * channels / RATE)
    assert rec.metadata["channels"] == channels and rec.metadata["rate_hz"] == RATE
    assert rec.metadata["samples"] == samples and rec.metadata["device_serial"] == "KD1"
    assert rec.metadata["tagged"] == ("--tagged" in args)
    if "--tagged" in args:
        assert np.array_equal(rec.tags, np.tile(np.arange(channels), (rec.groups, 1)))
        if XARRAY:
            assert np.array_equal(rec.to_xarray()["tags"].values, rec.tags)
    else:
        assert rec.tags is None
    assert np.array_equal(rec.channel, np.arange(channels))


@pytest.mark.parametrize("rate, channels, args, rows", [
    (4096, 1, ["--samples", 100], 100),        # a short run: its own size, not a fixed 64k
    (4096, 8, ["--samples", 8000], 512),       # about a second of the run
    (1024, 2, ["--seconds", 3], 512),          # a second's groups, below the run's 1536
    (256, 10, ["--seconds", 3], 52),           # no chunk under 4 KiB of volts (a second is 26 groups)
])
def test_chunks_are_sized_for_the_run(tmp_path, rate, channels, args, rows):
    out = kdusb_scan(tmp_path / "run.h5", "--channels", channels, *args, rate=rate)
    with h5py.File(out) as f:
        assert f["raw"].chunks == f["volts"].chunks == (rows, channels)
        assert R.chunk_rows(f.attrs["scan_rate_hz"], channels, int(f.attrs["requested_samples"])) == rows
    if rows == 100:
        assert out.stat().st_size < 64 << 10, "a short run makes a small file"


def test_the_python_chunk_rule_bounds():
    assert R.chunk_rows(1e6, 1, 0) == (1 << 19) // 8, "at most 512 KiB of volts"
    assert R.chunk_rows(1.0, 1, 0) == 4096 // 8, "at least 4 KiB"
    assert R.chunk_rows(1.0, 1, 3) == 3 and R.chunk_rows(1e6, 255, 0) == (1 << 19) // (8 * 255)


# ---- the same scan from kdusb and from Python -------------------------------------------------
def dataset_layout(d):
    return (d.dtype, d.shape, d.maxshape, d.chunks, d.compression, d.compression_opts, d.shuffle,
            None if np.issubdtype(d.dtype, np.floating) and np.isnan(d.fillvalue) else d.fillvalue,
            {k: v for k, v in d.attrs.items()})


# Written by each, differently by nature: who wrote it and when.
OWN = {"tool", "started"}


@pytest.mark.parametrize("compression", ["none", "gzip"])
def test_kdusb_and_python_write_the_same_hdf5_layout(tmp_path, compression):
    mine = kdusb_scan(tmp_path / "kdusb.h5", "--channels", 3, "--samples", 99, "--compress", compression)
    theirs = python_record(tmp_path / "python.h5", 3, 99, compression=compression)
    with h5py.File(mine) as k, h5py.File(theirs) as p:
        assert sorted(k) == sorted(p) == ["channel", "raw", "volts"]
        for name in k:
            assert dataset_layout(k[name]) == dataset_layout(p[name]), name
            assert np.array_equal(k[name][()], p[name][()]), name
        assert sorted(k.attrs) == sorted(p.attrs) == sorted(key for key, _ in R.ATTRIBUTES)
        for key in k.attrs:
            assert k.attrs.get_id(key).dtype == p.attrs.get_id(key).dtype, key
            if key not in OWN:
                assert k.attrs[key] == p.attrs[key], key
        assert k.attrs["tool"].startswith("kdusb ") and p.attrs["tool"].startswith("kdusb-python ")
    assert kdusb.load(theirs).complete


TWO_DEVICES = ("--device", "number=1,signal=counter", "--device", "number=2,signal=counter")


def attribute_types(attrs):
    return {key: (attrs.get_id(key).dtype, attrs.get_id(key).shape) for key in attrs}


# A file of several devices: the same root, groups, datasets and attributes from `kdusb scan -d 1 -d 2` and
# from MultiStream.record(); the start on the shared clock is each writer's own measure. Triggered, each
# device's group holds its capture (the counter's sample 30 triggers it) as a file of one device does.
@pytest.mark.parametrize("compression, triggered", [("none", False), ("gzip", False), ("none", True)])
def test_kdusb_and_python_write_the_same_file_of_several_devices(tmp_path, compression, triggered):
    mine, theirs = tmp_path / "kdusb.h5", tmp_path / "python.h5"
    trigger = {"trigger": f"ch0>{level_below(30)!r}", "pretrigger": 9, "posttrigger": 30} if triggered else {}
    options = [text for key, value in trigger.items() for text in (f"--{key}", str(value))]
    p = subprocess.run([os.environ["KDUSB_SIM"], *TWO_DEVICES, "--", os.environ["KDUSB_TOOL"], "-d", "1", "-d", "2",
                        "scan", "--rate", f"{RATE:g}", "--channels", "3", "--samples", "99", "--compress", compression,
                        *options, "--out", str(mine)], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    p = sim_python(f"""
        import kdusb
        a, b = kdusb.Device(number=1, rate={RATE}), kdusb.Device(number=2, rate={RATE})
        with a, b:
            trigger = {trigger!r}
            if trigger:  # stream_all takes no trigger: the streams are made as it makes them
                streams = kdusb.MultiStream([d.stream(3, samples=99, **trigger) for d in (a, b)])
            else:
                streams = kdusb.stream_all([a, b], channels=3, samples=99)
            with streams:
                streams.record({str(theirs)!r}, compression={compression!r})
                for block in streams:
                    pass
        """, *TWO_DEVICES)
    assert p.returncode == 0, p.stderr
    datasets = ["captures", "channel", "raw", "volts"] if triggered else ["channel", "raw", "volts"]
    keys = R.ATTRIBUTES + (R.TRIGGER_ATTRIBUTES if triggered else [])
    with h5py.File(mine) as k, h5py.File(theirs) as p:
        assert attribute_types(k.attrs) == attribute_types(p.attrs)
        assert list(k.attrs["devices"]) == list(p.attrs["devices"]) == ["device1", "device2"]
        assert k.attrs["layout_version"] == p.attrs["layout_version"] == 2
        assert sorted(k) == sorted(p) == ["device1", "device2"]
        for name in k:
            kg, pg = k[name], p[name]
            assert sorted(kg) == sorted(pg) == datasets
            for dataset in kg:
                assert dataset_layout(kg[dataset]) == dataset_layout(pg[dataset]), (name, dataset)
                assert np.array_equal(kg[dataset][()], pg[dataset][()]), (name, dataset)
            assert attribute_types(kg.attrs) == attribute_types(pg.attrs) and \
                sorted(kg.attrs) == sorted(key for key, _ in keys)
            if triggered:
                assert pg["captures"][()].tolist() == [[0, 21, 30, 9]]
                assert np.array_equal(pg["raw"][()], np.arange(21, 60).reshape(13, 3))
            for key in kg.attrs:
                if key not in OWN | {"time_offset_s"}:
                    assert kg.attrs[key] == pg.attrs[key], (name, key)
            assert 0 <= kg.attrs["time_offset_s"] < 1
        assert min(k[name].attrs["time_offset_s"] for name in k) == 0.0
    lab = kdusb.load(mine)
    assert lab.names == ["device1", "device2"] and all(lab[name].complete for name in lab.names)
    if triggered:  # a capture's groups at their time on the file's shared clock
        for name in lab.names:
            rec = lab[name]
            assert np.allclose(rec.time, rec.metadata["time_offset_s"] + (7 + np.arange(13)) * 3 / RATE)


@pytest.mark.parametrize("layout", ["long", "wide"])
def test_kdusb_and_python_write_the_same_csv(tmp_path, layout):
    mine = kdusb_scan(tmp_path / "kdusb.csv", "--channels", 2, "--samples", 50, "--layout", layout)
    theirs = python_record(tmp_path / "python.csv", 2, 50, layout=layout)
    own = tuple(f"# {key}:" for key in OWN)
    lines = [[line for line in path.read_text().splitlines() if not line.startswith(own)] for path in (mine, theirs)]
    assert lines[0] == lines[1]
    assert lines[0][-1] == "# end: sample_count; samples: 50; detail: the samples asked for arrived; the device " \
                           "confirmed the end"


# A triggered scan: the sine's channel 0 rises through 0 V once a second of device time, at samples 6144,
# 12288 and 18432 (the clock runs four times as fast); each capture 0.01 s before its trigger's group and
# 0.03 s from it on, 62 and 186 samples. Python writes it from its blocks (50 groups, so that a capture
# spans several) or from read_into() (its reads may end within a capture, and one array may hold two).
TRIGGERED = {"rate": 6144, "channels": 2, "samples": 30720, "trigger": "ch0 rises 0", "hysteresis": 0.5,
             "pretrigger": "0.01s", "posttrigger": "0.03s", "captures": 3}
RISES = [6144, 12288, 18432]


def python_triggered(out, read, tagged, **record):
    """TRIGGERED from Python, recorded to `out`, read by blocks or by read_into()."""
    settings = {key: value for key, value in TRIGGERED.items() if key != "rate"}
    settings["tagged"] = tagged
    p = sim_python(f"""
        import numpy as np
        import kdusb
        with kdusb.Device(rate={TRIGGERED['rate']}) as dev:
            with dev.stream(block=50, **{settings!r}) as s:
                s.record({str(out)!r}, **{record!r})
                if {read == "read_into"}:
                    rows = np.empty((50, 2), dtype=np.int32)
                    while s.read_into(rows, tags=np.empty((50, 2), dtype=np.uint8)):
                        pass
                else:
                    for block in s:
                        pass
        """, "--clock-scale", "4")
    assert p.returncode == 0, p.stderr
    return out


@pytest.mark.parametrize("name, read, record, tagged", [
    ("run.h5", "blocks", {}, False), ("run.h5", "read_into", {}, False),
    ("gzip.h5", "blocks", {"compression": "gzip"}, False), ("tagged.h5", "read_into", {}, True),
    ("long.csv", "read_into", {}, False), ("tagged.csv", "read_into", {}, True),
    ("wide.csv", "blocks", {"layout": "wide"}, False)])
def test_kdusb_and_python_write_the_same_triggered_file(tmp_path, name, read, record, tagged):
    options = ["--channels", 2, "--samples", TRIGGERED["samples"], "--trigger", TRIGGERED["trigger"],
               "--hysteresis", TRIGGERED["hysteresis"], "--pretrigger", TRIGGERED["pretrigger"], "--posttrigger",
               TRIGGERED["posttrigger"], "--captures", TRIGGERED["captures"]]
    options += ["--layout", record["layout"]] if "layout" in record else []
    options += ["--compress", record["compression"]] if "compression" in record else []
    options += ["--tagged"] if tagged else []
    p = subprocess.run([os.environ["KDUSB_SIM"], "--clock-scale", "4", "--", os.environ["KDUSB_TOOL"], "scan",
                        "--rate", str(TRIGGERED["rate"]), "--out", str(tmp_path / f"kdusb-{name}"),
                        *map(str, options)], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    mine = tmp_path / f"kdusb-{name}"
    theirs = python_triggered(tmp_path / f"python-{name}", read, tagged, **record)
    if name.endswith(".h5"):
        with h5py.File(mine) as k, h5py.File(theirs) as p:
            assert sorted(k) == sorted(p) == ["captures", "channel", "raw"] + (["tags"] if tagged else []) + ["volts"]
            for dataset in k:
                assert dataset_layout(k[dataset]) == dataset_layout(p[dataset]), dataset
                assert np.array_equal(k[dataset][()], p[dataset][()]), dataset
            assert attribute_types(k.attrs) == attribute_types(p.attrs)
            assert sorted(k.attrs) == sorted(key for key, _ in R.ATTRIBUTES + R.TRIGGER_ATTRIBUTES)
            for key in k.attrs:
                if key not in OWN:
                    assert k.attrs[key] == p.attrs[key], key
    else:
        own = tuple(f"# {key}:" for key in OWN)
        lines = [[line for line in path.read_text().splitlines() if not line.startswith(own)]
                 for path in (mine, theirs)]
        assert lines[0] == lines[1]
    # Read back: every sample as kdusb recorded it, each capture where it triggered, at its time in the stream.
    rec, theirs_rec = kdusb.load(mine), kdusb.load(theirs)
    assert theirs_rec.complete and theirs_rec.end == "sample_count" and theirs_rec.samples == 3 * 248
    assert np.array_equal(theirs_rec.raw, rec.raw) and theirs_rec.raw.shape == (3 * 124, 2)
    if tagged:  # the device's tag of each sample: its channel
        assert np.array_equal(theirs_rec.tags, np.tile([0, 1], (3 * 124, 1)))
    captures = theirs_rec.metadata["captures"]
    assert captures == rec.metadata["captures"]
    assert [c["trigger_sample"] for c in captures] == RISES and [c["row"] for c in captures] == [0, 124, 248]
    assert all(c["first_sample"] == c["trigger_sample"] - 62 and c["pretrigger_samples"] == 62 for c in captures)
    trigger_rows = np.array([0, 124, 248]) + 31
    assert np.allclose(theirs_rec.time[trigger_rows], [1, 2, 3]) and np.allclose(theirs_rec.time, rec.time)
    volts = theirs_rec.volts[:, 0]
    assert (volts[trigger_rows - 1] <= 0).all() and (volts[trigger_rows] > 0).all()


# The counts in the file are the library's: whole scan groups, a capture at least its trigger's group.
@pytest.mark.parametrize("channels, pretrigger, posttrigger, written", [
    (4, 1001, 7, (1004, 8)), (3, 0, 0, (0, 3)), (1, 5, 6, (5, 6)), (2, 4, 1, (4, 2))])
def test_trigger_counts_in_whole_groups(channels, pretrigger, posttrigger, written):
    plan = TriggerPlan(Trigger.parse("ch0 crosses 0.25"), 0.125, pretrigger, posttrigger, 0)
    assert R.trigger_settings(plan, channels) == {
        "trigger": "ch0 crosses 0.25", "trigger_hysteresis_v": 0.125, "pretrigger_samples": written[0],
        "posttrigger_samples": written[1], "requested_captures": 0}


# ---- Stream.record() ------------------------------------------------------------------------------
def test_a_recording_ends_with_the_stream_and_refuses_what_it_cannot_write(tmp_path):
    existing = tmp_path / "existing.h5"
    existing.write_bytes(b"keep")
    p = sim_python(f"""
        import kdusb
        with kdusb.Device(rate=4096) as dev:
            with dev.stream(channels=2, block=64) as s:   # until stopped
                for bad, kwargs, error in (({str(existing)!r}, {{}}, FileExistsError),
                                           ("x.h5", {{"layout": "wide"}}, ValueError),
                                           ("x.txt", {{}}, ValueError),
                                           ("x.csv", {{"compression": "gzip"}}, ValueError)):
                    try:
                        s.record(bad, **kwargs)
                    except error as e:
                        print("refused:", e)
                s.record({str(tmp_path / "run.h5")!r})
                given = 0
                for block in s:
                    given += block.raw.size
                    if given >= 640:
                        break
                try:
                    s.record("again.h5")
                except kdusb.KdusbError as e:
                    print("refused:", e)
            print("given", given)
        """, "--signal", "counter", env=dict(os.environ))
    assert p.returncode == 0, p.stderr
    out = p.stdout.splitlines()
    assert len([line for line in out if line.startswith("refused:")]) == 5, p.stdout
    assert "refused: record() comes once, before the stream's first block" in out
    assert existing.read_bytes() == b"keep"
    rec = kdusb.load(tmp_path / "run.h5")
    assert out[-1] == f"given {rec.samples}" and rec.samples == 640
    assert rec.end == "requested" and rec.metadata["end_detail"] == "stopped on request; the device confirmed the end"
    assert rec.metadata["device_confirmed_end"] == 1 and rec.metadata["requested_samples"] == 0
    assert np.array_equal(rec.raw, counter_groups(640, 2))


# A triggered stream of the counter (each sample's code is its index): channel 2 of 4 rises above the level
# at sample 20002; 1001 samples before the trigger's group and 7 from it on are whole groups, 1004 and 8.
# Blocks of 64 groups cut the capture into several. A trigger that never comes leaves a file with no rows.
@pytest.mark.parametrize("name, record", [("run.h5", {}), ("long.csv", {}), ("wide.csv", {"layout": "wide"})])
@pytest.mark.parametrize("comes", [True, False])
def test_a_triggered_recording_loads_back_sample_by_sample(tmp_path, name, record, comes):
    level = level_below(20001) if comes else 4.5
    out = tmp_path / name
    p = sim_python(f"""
        import kdusb
        with kdusb.Device(rate=51200) as dev:
            with dev.stream(channels=4, samples=40000, trigger="ch2>{level!r}", pretrigger=1001, posttrigger=7,
                            block=64) as s:
                s.record({str(out)!r}, **{record!r})
                print(sum(block.raw.size for block in s))
        """, "--signal", "counter")
    assert p.returncode == 0, p.stderr
    rec = kdusb.load(out)
    m = rec.metadata
    assert rec.complete and rec.end == "sample_count" and m["samples"] == rec.samples == int(p.stdout)
    assert m["trigger"] == f"ch2>{level!r}" and m["trigger_hysteresis_v"] == 0.0
    assert (m["pretrigger_samples"], m["posttrigger_samples"], m["requested_captures"]) == (1004, 8, 1)
    if not comes:
        assert rec.raw.shape == (0, 4) and m["captures"] == []
        return
    assert m["captures"] == [{"row": 0, "first_sample": 18996, "trigger_sample": 20002, "pretrigger_samples": 1004}]
    assert rec.samples == 1012 and np.array_equal(rec.raw.reshape(-1), np.arange(18996, 18996 + 1012))
    assert np.allclose(rec.time, (18996 // 4 + np.arange(253)) / 12800)


# ---- the first releases' files, and files of several devices ----------------------------------
def flat_file(path, samples, channels, tagged=0):
    """An HDF5 file as kdusb wrote it before layout 2: a value per sample, the channel of each."""
    text = h5py.string_dtype("utf-8")
    with h5py.File(path, "w") as f:
        f.create_dataset("raw", data=np.arange(samples, dtype=np.int32))
        f.create_dataset("volts", data=(np.arange(samples) - ZERO) * VOLTS_PER_COUNT)
        f.create_dataset("channel", data=(np.arange(samples) % channels).astype(np.uint8))
        f.attrs["rate_hz"], f.attrs["channels"], f.attrs["tagged"], f.attrs["samples"] = RATE, channels, tagged, samples
        f.attrs.create("end", "sample_count", dtype=text)
    return path


@pytest.mark.parametrize("samples, channels, tagged", [(12, 3, 0), (11, 3, 0), (8, 2, 1)])
def test_the_first_releases_flat_files_load_by_scan_group(tmp_path, samples, channels, tagged):
    rec = kdusb.load(flat_file(tmp_path / "old.h5", samples, channels, tagged))
    assert rec.layout_version == 1 and rec.complete and rec.samples == samples
    assert np.array_equal(rec.raw, counter_groups(samples, channels))
    assert np.allclose(rec.time, np.arange(rec.groups) * channels / RATE)
    assert (rec.tags is not None) == bool(tagged)


def test_a_file_of_several_devices_gives_each_one_by_name(tmp_path):
    path = tmp_path / "lab.h5"
    plans = {"device2": (2, 8, 0.0), "device1": (3, 7, 0.25)}  # channels, groups, time offset on the shared clock
    with h5py.File(path, "w", libver="latest") as f:
        for name, (channels, groups, offset) in plans.items():
            plan = kdusb.ScanPlan(rate=RATE, channels=channels, tagged=False, samples=groups * channels,
                                  packets_per_read=4, ring_samples=65536, scan_code=0xF0)
            meta = R.settings(plan, device_number=int(name[-1]), serial=f"KD{name[-1]}", requested_rate=RATE,
                              library_version="1.0.0", tool="test")
            meta["time_offset_s"] = offset
            writer = R.Hdf5DeviceWriter(f.create_group(name), meta)
            raw = np.arange(groups * channels, dtype=np.int32).reshape(groups, channels) + 1000 * channels
            writer.append(raw, (raw - ZERO) * VOLTS_PER_COUNT, None)
            writer.write_outcome({"end": "sample_count", "samples": groups * channels})
        f.attrs["devices"] = list(plans)
        f.attrs["layout_version"] = 2
    lab = kdusb.load(path)
    assert isinstance(lab, Recordings) and lab.names == ["device2", "device1"] and len(lab) == 2
    for name, (channels, groups, offset) in plans.items():
        rec = lab[name]
        assert rec.raw.shape == (groups, channels) and rec.raw[0, 0] == 1000 * channels
        assert rec.metadata["device_serial"] == f"KD{name[-1]}" and rec.end == "sample_count" and rec.complete
        assert np.allclose(rec.time, offset + np.arange(groups) * channels / RATE)
    from kdusb import plot

    assert np.array_equal(plot.load(str(path), "device1").raw, lab["device1"].raw)
    assert plot.load(str(path)).channels == 2, "the first device"
    with pytest.raises(ValueError, match="holds no device 'device9' \\(it holds device2, device1\\)"):
        plot.load(str(path), "device9")
    with h5py.File(path, "a") as f:
        f.attrs["devices"] = ["device2", "device3"]
    with pytest.raises(ValueError, match="the devices device3 have no group"):
        kdusb.load(path)


def test_what_is_no_scan_file_is_refused(tmp_path):
    bad = tmp_path / "bad.csv"
    bad.write_text("a,b\n1,2\n")
    with pytest.raises(ValueError, match="expected the columns"):
        kdusb.load(bad)
    with h5py.File(tmp_path / "bad.h5", "w") as f:
        f.create_dataset("x", data=[1])
    with pytest.raises(ValueError, match="expected the datasets raw and volts"):
        kdusb.load(tmp_path / "bad.h5")


def test_a_csv_cut_short_is_incomplete_and_keeps_its_whole_rows(tmp_path):
    full = kdusb_scan(tmp_path / "full.csv", "--channels", 2, "--samples", 20, "--layout", "wide")
    cut = tmp_path / "cut.csv"
    cut.write_text("\n".join(full.read_text().splitlines()[:-4]) + "\n")  # the end line and 3 rows gone
    rec = kdusb.load(cut)
    assert rec.complete is False and rec.end is None and rec.samples == 14
    assert np.array_equal(rec.raw, counter_groups(14, 2))


# ---- pandas and xarray ---------------------------------------------------------------------------
def test_a_loaded_file_to_pandas_and_xarray(tmp_path):
    pandas = pytest.importorskip("pandas")
    xarray = pytest.importorskip("xarray")
    rec = kdusb.load(kdusb_scan(tmp_path / "run.h5", "--channels", 3, "--samples", 30))
    frame = rec.to_dataframe()
    assert isinstance(frame, pandas.DataFrame) and list(frame.columns) == ["ch0", "ch1", "ch2"]
    assert frame.index.name == "time" and np.allclose(frame.index, np.arange(10) * 3 / RATE)
    assert np.array_equal(frame["ch1"].to_numpy(), rec.volts[:, 1])
    assert frame.attrs["rate_hz"] == RATE and frame.attrs["units"] == "V"
    assert np.array_equal(rec.to_dataframe(raw=True)["ch2"].to_numpy(), np.arange(2, 30, 3))
    ds = rec.to_xarray()
    assert isinstance(ds, xarray.Dataset) and ds["volts"].dims == ("time", "channel")
    assert list(ds["channel"].values) == [0, 1, 2] and ds["time"].attrs["units"] == "s"
    assert np.array_equal(ds["raw"].sel(channel=2).values, np.arange(2, 30, 3))
    assert ds.attrs["device_serial"] == "KD1" and ds.attrs["end"] == "sample_count"


def test_scan_results_and_blocks_to_pandas_and_xarray():
    pytest.importorskip("pandas")
    pytest.importorskip("xarray")
    p = sim_python(f"""
        import numpy as np
        import kdusb
        with kdusb.Device(rate={RATE}) as dev:
            result = dev.scan(channels=2, samples=21)     # a last group cut short
            frame = result.to_dataframe(raw=True)
            print("scan", frame.shape, list(frame["ch1"].iloc[-2:]), frame.index[1] * {RATE} / 2,
                  frame.attrs["end"], list(frame["ch0"].iloc[:2]))
            ds = result.to_xarray()
            print("scan xarray", ds["volts"].shape, int(np.isnan(ds["volts"].values).sum()))
            with dev.stream(channels=2, block=5, samples=20) as s:
                for block in s:
                    if block.first_sample:
                        frame = block.to_dataframe(raw=True)
                        ds = block.to_xarray()
                        print("block", block.first_sample, block.time * {RATE} / 2, block.raw.tolist())
                        print("frame", list(frame["ch0"]), list(frame["ch1"]), list(frame.index * {RATE} / 2))
                        print("xarray", ds["raw"].sel(channel=1).values.tolist(), list(ds["time"].values * {RATE} / 2))
                        break
        """, "--signal", "counter")
    assert p.returncode == 0, p.stderr
    out = p.stdout.splitlines()
    assert out[0] == "scan (11, 2) [19, -1] 1.0 sample_count [0, 2]"
    assert out[1] == "scan xarray (11, 2) 1"
    # The block's groups at their own times in the stream: from its first group's, one group apart.
    _, first, start, rows = out[2].split(" ", 3)
    rows = eval(rows)
    assert first == "10" and float(start) == 5.0 and len(rows) == 5
    times = [5.0 + i for i in range(5)]
    assert out[3] == f"frame {[r[0] for r in rows]} {[r[1] for r in rows]} {times}"
    assert out[4] == f"xarray {[r[1] for r in rows]} {times}"

# SPDX-License-Identifier: MIT
"""Three devices of the family with a foreign device between the first two:
each is reached by number, by serial and by bus:address. Each device sends
its own constant code, so a reading tells which device answered."""
import json

import pytest

from sim_run import sim_python

CODES = {1: 0x800000 + 1000, 2: 0x800000 + 2000, 3: 0x800000 + 3000}
BUS = ["--device", f"number=1,signal=constant:{CODES[1]}", "--foreign",
       "--device", f"number=2,serial=LAB-B,signal=constant:{CODES[2]}",
       "--device", f"number=3,serial=LAB-C,signal=constant:{CODES[3]}"]
COUNTS = {number: code - 0x800000 for number, code in CODES.items()}


def run(code, *extra):
    p = sim_python(code, *BUS, *extra)
    assert p.returncode == 0, p.stderr
    return p.stdout


def test_the_list_has_every_device_of_the_family_in_bus_order():
    listed = json.loads(run("""
        import dataclasses, json, kdusb
        print(json.dumps([dataclasses.asdict(d) for d in kdusb.list_devices()]))
    """))
    assert [(d["number"], d["serial"]) for d in listed] == [(1, "KD1"), (2, "LAB-B"), (3, "LAB-C")]
    assert len({(d["bus"], d["address"]) for d in listed}) == 3
    assert all(d["product"] and d["port_path"].startswith(f"{d['bus']}-") for d in listed)


def test_a_list_longer_than_the_room_first_given_is_read_whole():
    out = run("""
        import kdusb, kdusb.device
        print(kdusb.device._list_devices(room=1) == kdusb.list_devices(), len(kdusb.list_devices()))
    """)
    assert out == "True 3\n"


def test_each_device_is_reached_by_number_serial_and_bus_address():
    out = run("""
        import kdusb
        for info in kdusb.list_devices():
            for choice in (dict(number=info.number), dict(serial=info.serial),
                           dict(bus=info.bus, address=info.address)):
                with kdusb.Device(**choice) as d:
                    counts = round(d.read_volts(channel=0) / kdusb.device.VOLTS_PER_COUNT)
                    print(info.number, sorted(choice), d.number, d.serial == info.serial, counts)
    """)
    expected = [f"{n} {keys} {n} True {COUNTS[n]}" for n in (1, 2, 3)
                for keys in (["number"], ["serial"], ["address", "bus"])]
    assert out.splitlines() == expected


@pytest.mark.parametrize("choice, message", [
    ("number=4", "no device of the family with device number 4 is on the bus (devices of the family: "
                 "device 1 at 1:2, serial KD1; device 2 at 1:4, serial LAB-B; device 3 at 1:5, serial LAB-C)"),
    ("serial='LAB-X'", "no device of the family with serial 'LAB-X' is on the bus"),
    ("bus=1, address=3", "no device of the family with bus 1, address 3 is on the bus"),  # the foreign device
])
def test_a_device_not_on_the_bus_is_named_with_what_is_there(choice, message):
    out = run(f"""
        import kdusb
        try:
            kdusb.Device({choice}).open()
        except kdusb.KdusbError as e:
            print(e)
    """)
    assert out.startswith(message)


def test_a_serial_two_devices_share_is_refused():
    p = sim_python("""
        import kdusb
        try:
            kdusb.Device(serial="TWIN").open()
        except kdusb.KdusbError as e:
            print(e)
    """, "--device", "number=1,serial=TWIN", "--device", "number=2,serial=TWIN")
    assert p.stdout.startswith("serial 'TWIN' is not unique on the bus: device 1 at 1:2, serial TWIN; "
                               "device 2 at 1:3, serial TWIN; choose by bus and address"), p.stderr

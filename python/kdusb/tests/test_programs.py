# SPDX-License-Identifier: MIT
"""Programs one after another on one simulated bus, as a lab runs them: what
one leaves on the device, the next finds."""
from sim_run import sim_pythons

SIGN_ON_AND_SET = """
    import kdusb
    with kdusb.Device() as d:
        d.set_digital_outputs(0x9)
        d.set_dac(2.0)
"""


def test_a_device_is_signed_on_only_when_fresh_as_kdusb_does():
    p = sim_pythons(["""
        import kdusb
        with kdusb.Device(rate=20000) as d:
            print(d.signed_on, d.rate)
            d.set_digital_outputs(0x9)
            d.set_dac(2.0)
    """, """
        import kdusb
        with kdusb.Device(rate=2000) as d:
            print(d.signed_on, d.rate, d.digital_inputs(), round(d.read_volts(channel=7), 3))
            planned = d.plan_scan(channels=1, samples=10).rate
            print(round(planned, 3), len(d.scan(channels=1, samples=100).raw), round(d.rate, 3))
            print(d.digital_inputs())
    """, """
        import kdusb
        with kdusb.Device(signon=True) as d:
            print(d.signed_on, round(d.rate, 3), d.digital_inputs())
    """])
    achieved = round(307200 / 154, 3)
    assert p.stdout == ("True 20480.0\n[exit 0]\n"
                        "False None 9 2.0\n"
                        f"{achieved} 100 {achieved}\n9\n[exit 0]\n"
                        f"True {round(307200 / 307, 3)} 0\n[exit 0]\n"), p.stderr


def test_a_device_signed_on_by_another_program_is_used_as_it_is():
    p = sim_pythons([SIGN_ON_AND_SET, """
        import kdusb
        with kdusb.Device(signon=False) as d:
            print(d.digital_inputs(), round(d.read_volts(channel=7), 3))
            d.set_rate(2000)
            print(len(d.scan(channels=1, samples=100).raw))
    """])
    assert p.stdout == "[exit 0]\n9 2.0\n100\n[exit 0]\n", p.stderr


def test_a_device_left_streaming_by_a_dead_program_is_quieted_and_keeps_its_settings():
    # The second program starts a scan and dies in it, the device still streaming.
    p = sim_pythons([SIGN_ON_AND_SET, """
        import os, signal, kdusb
        with kdusb.Device(signon=False) as d:
            d.set_rate(20000)
            d.scan(channels=2, seconds=60, progress=lambda p: p.samples > 1000 and os.kill(os.getpid(), signal.SIGKILL))
    """, """
        import kdusb
        with kdusb.Device(signon=False) as d:
            print([d.digital_inputs() for _ in range(3)], round(d.read_volts(channel=7), 3))
    """])
    assert p.stdout == "[exit 0]\n[exit 137]\n[9, 9, 9] 2.0\n[exit 0]\n", p.stderr

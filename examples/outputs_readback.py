# SPDX-License-Identifier: MIT
"""Digital and analog output with read-back: the digital outputs are wired to
the inputs, and channel 7 reads the DAC (as on the simulated device; on a real
one, wire them so). Prints what was set and what was read back."""
import kdusb

with kdusb.Device() as device:
    for value in (0x0, 0x5, 0xA, 0xF):
        device.set_digital_outputs(value)
        print(f"digital outputs {value:#03x} -> inputs {device.digital_inputs():#03x}")
    for volts in (0.5, 2.5, 4.0):
        set_to = device.set_dac(volts)
        print(f"DAC {set_to:.4f} V -> channel 7 reads {device.read_volts(channel=7):.4f} V")

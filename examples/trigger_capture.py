# SPDX-License-Identifier: MIT
# Three captures of two channels, each around a rise of channel 0 through 1 V, each one a pandas DataFrame.
import kdusb

with kdusb.Device(rate=20000) as dev:
    with dev.stream(channels=2, seconds=30, trigger="ch0 rises 1.0", hysteresis=0.05,
                    pretrigger="0.01s", posttrigger="0.04s", captures=3) as s:
        for capture in s:                      # a kdusb.Block per capture
            frame = capture.to_dataframe()     # index: time (s) in the stream; columns ch0, ch1
            print(f"capture {capture.capture} at {capture.trigger_time:.4f} s: {len(frame)} rows")
            print(frame.iloc[capture.trigger_row - 1:].head(2))   # the group before the trigger's, and its own
    print(s.end)

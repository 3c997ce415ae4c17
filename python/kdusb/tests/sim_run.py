# SPDX-License-Identifier: MIT
"""Running a snippet of Python on a simulated bus of its own (kdusb-sim)."""
import os
import subprocess
import sys
import textwrap


def sim_python(code, *sim_args, timeout=60, env=None):
    """Runs `code` under kdusb-sim with `sim_args`; returns the CompletedProcess."""
    sim = os.environ["KDUSB_SIM"]
    return subprocess.run([sim, *sim_args, "--", sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout, env=env)

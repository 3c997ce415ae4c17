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



def sim_pythons(codes, *sim_args, timeout=60):
    """Runs the snippets `codes` one after another, each a program of its own,
    on one bus under kdusb-sim with `sim_args`; each one's output is followed
    by the line "[exit STATUS]"."""
    sim = os.environ["KDUSB_SIM"]
    env = dict(os.environ, **{f"KDUSB_SNIPPET_{i}": textwrap.dedent(c) for i, c in enumerate(codes)})
    script = "; ".join(f'"{sys.executable}" -c "$KDUSB_SNIPPET_{i}"; echo "[exit $?]"' for i in range(len(codes)))
    return subprocess.run([sim, *sim_args, "--", "sh", "-c", script], capture_output=True, text=True,
                          timeout=timeout, env=env)

"""Without FTDI's D3XX library: USB 3 boards are not listed, "D3XX" still is
among the listed transports, and libQel says why in one warning line. Lists
the devices in a child process with libQel's log at level 3 (warnings) into a
file (which the logger completes when the process ends), then prints that
line's message."""
import os
import subprocess
import sys

if sys.argv[1:] == ["--list"]:
    import pylibqel as q

    devices, transports = q.QelBackend().getDevices()
    if any(d.get("class") == "D3XX" for d in devices) or "D3XX" not in transports:
        sys.exit("USB 3 boards listed, or D3XX not among the listed transports: %r" % transports)
    sys.exit(0)

env = dict(os.environ, LIBQEL_LOG_LEVEL="3", LIBQEL_LOG_FILE=os.path.abspath("libqel.log"))
env.pop("LIBVORN_D3XX_LIBRARY", None)
subprocess.run([sys.executable, sys.argv[0], "--list"], env=env, check=True)
with open("libqel.log") as f:
    lines = [line.split(" :: ", 1)[1].rstrip() for line in f if "D3XX" in line and " :: " in line]
if not lines:
    sys.exit("libQel logged nothing about the D3XX library")
print("\n".join(lines))

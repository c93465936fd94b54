# Opens the simulated board (or a board on a serial port), loads its modules,
# prints the firmware's compile time and the converter's channel count, then
# takes time tags for a moment as NumPy arrays.
import sys
import time

import numpy as np
import pylibqel as q

if len(sys.argv) != 2:
    print("usage: %s <serial port>" % sys.argv[0], file=sys.stderr)
    sys.exit(2)
with q.QelBackend() as backend:                  # leaving the block closes the board
    ec = backend.open({"class": "Serial", "name": sys.argv[1]}, timeout=1.0)
    if ec.value() != 0:
        sys.exit("open %s: %s" % (sys.argv[1], ec.message()))
    backend.loadModules()
    print("firmware compile time:", backend.getQelMasterModule()[0].compileTime)
    print("channels:", backend.getQel()[0].ch_num)

    ttm = backend.getTTMModule()[0]
    arrays = []                                  # one NumPy array per call, on a library thread
    ttm.enable_arrays(arrays.append, unit=1000)  # timestamps in picoseconds
    time.sleep(0.1)
    ttm.disable()
    ttm.queue_waitEmpty()                        # the last call has returned
    tags = np.concatenate(arrays)                # fields channel, edge, timestamp
    print("time tags:", len(tags), "on inputs", np.unique(tags["channel"]).tolist())

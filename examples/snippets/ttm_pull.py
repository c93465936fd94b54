"""Time tags pulled from Python: read() returns every record since the last
read as one NumPy structured array."""
import time

import common
import numpy as np

backend = common.open_board()

# [pull]
ttm = backend.getTTMModule()[0]

# The library keeps up to max_tags records on its own thread (no interpreter
# lock); records a full buffer cannot take are counted in buffer_lost.
ttm.enable_buffered(max_tags=10_000_000, unit=1000)    # picoseconds
arrays = []
end = time.monotonic() + 0.2
while time.monotonic() < end:
    arrays.append(ttm.read(0.05))       # waits up to 50 ms for records
ttm.disable()
while len(a := ttm.read()):             # the rest; an empty array: the stream has ended
    arrays.append(a)
tags = np.concatenate(arrays)           # fields channel, edge, timestamp
print(tags.dtype.names, "- records:", "some" if len(tags) else "none",
      "- lost:", ttm.get_acquisition_state().buffer_lost)
# [/pull]
backend.close()

"""Time tags from Python as NumPy arrays, pushed into a callable."""
import time

import numpy as np

import common
import pylibqel as q

backend = common.open_board()

# [pushed]
ttm = backend.getTTMModule()[0]
arrays = []


def on_tags(records):                     # on a thread of the binding
    arrays.append(records)                # the array owns its records: keep it


ttm.enable_arrays(on_tags, unit=1000)     # picoseconds; other arguments as for enable()
time.sleep(0.2)                           # the main thread may be busy meanwhile
ttm.disable()
ttm.queue_waitEmpty()                     # returns once the last call has returned

tags = np.concatenate(arrays)             # dtype TTMModule.measurement_dtype
print(tags.dtype.names, tags["timestamp"].dtype)
rising = tags[tags["edge"] == int(q.QelChannel.RISING)]
print("rising edges per input:", np.bincount(rising["channel"], minlength=4).tolist())
# [/pushed]
backend.close()

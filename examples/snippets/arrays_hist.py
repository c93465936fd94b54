"""A histogram's bins and the counters as NumPy arrays."""
import time

import common
import numpy as np
import pylibqel as q

backend = common.open_board()
# [hist]
h = backend.getQelHistogrammer()[0]
h.setMeasCh(1, q.QelChannel.RISING)
h.setRefCh(0, q.QelChannel.RISING)
h.setBounds(0.0, 25e-9, 0.1e-9)
left, right, width = h.getBounds()            # the width in force (a power of two of LSBs)
length, bins = h.enableSingle(1.0).get()      # bins: UInt64Vector, every bin of the memory
counts = np.asarray(bins)                     # uint64 array: one copy, no Python call per bin
used = counts[:round((right - left) / width)]   # the window's bins
delays = left + (np.arange(used.size) + 0.5) * width   # bin centres, seconds
peak = delays[used.argmax()]
print("%s: %d bins, %d counts, peak at %.1f ns" % (used.dtype, used.size, used.sum(), peak * 1e9))

counter = backend.getQelCounter()[0]
counter.setIntegrationTime(0.1)
counter.setAutoPush(True)
time.sleep(0.3)
seconds, values = counter.getCounts()         # (float, UInt32Vector)
rates = np.asarray(values) / seconds          # float64 array: counts per second, one per channel
print("%s: %d channels, %.0f counts/s in all" % (np.asarray(values).dtype, rates.size, rates.sum()))
# [/hist]
counter.setAutoPush(False)
backend.close()

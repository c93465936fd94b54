"""The counters from Python."""
import time

import common

backend = common.open_board()
# [counter]
counter = backend.getQelCounter()[0]
counter.setIntegrationTime(0.1)                 # (error_code, seconds applied: whole ticks, never more)
counter.setCallBack(lambda seconds, counts: print(seconds, list(counts)))   # capital B
counter.setAutoPush(True)                       # the callable is called only with auto push on
seconds, counts = counter.getCounts()           # a copy: (float, UInt32Vector), one count per channel
# [/counter]
time.sleep(0.3)
counter.setAutoPush(False)
counter.setCallBack(None)
backend.close()

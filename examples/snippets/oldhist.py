"""The legacy histogrammer from Python."""
import time

import common
import pylibqel as q

backend = common.open_board()
# [oldhist]
hist = backend.getQelOldHistogrammer()[0]       # deprecated class (docstring only, no warning)
hist.setMeasCH(2, q.QelChannel.RISING)          # reset=True: the bins are cleared too
hist.setCallback(lambda bins: print(sum(bins))) # the running sums, a UInt64Vector per call
hist.setStateChangeCallback(lambda running: print("running", running))
hist.startIntegration()
bins = hist.getBins()                           # a copy: UInt64Vector of 2**BIN_ADDR_WIDTH sums
# [/oldhist]
time.sleep(0.2)
print("bins:", len(bins))
backend.close()

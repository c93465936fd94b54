"""The windowed histogrammer from Python."""
import common
import pylibqel as q

backend = common.open_board()
# [hist]
H = q.QelHistogrammerModule
h = backend.getQelHistogrammer()[0]
h.setMeasCh(1, q.QelChannel.RISING)           # channel, edge: positional
h.setRefCh(2, q.QelChannel.FALLING)
h.setBounds(-50e-9, None, 1e-9)               # (left, right, binWidth): None = absent
left, right, binWidth = h.getBounds()         # the same order back
h.setCallback(lambda bins, status: print(status.winID, sum(bins)))
applied = h.enable(0.1)                       # window length actually applied
# ... windows arrive ...
h.disable(True)                               # after the final call (status.running False)
bins, status = h.getAccumulator()             # copied under the accumulator lock

length, bins = h.enableSingle(2.0).get()      # FutureHistogram: (timedelta, UInt64Vector)
# [/hist]
print("single shot:", length, len(bins), "bins")
backend.close()

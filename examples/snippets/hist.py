"""The windowed histogrammer from Python."""
import threading

import common
import pylibqel as q

backend = common.open_board()
# [hist]
H = q.QelHistogrammerModule
h = backend.getQelHistogrammer()[0]
h.setMeasCh(1, q.QelChannel.RISING)           # channel, edge: positional
h.setRefCh(2, q.QelChannel.FALLING)
h.setBounds(-50e-9, None, 1e-9)               # (left, right, binWidth): None = absent
left, right, binWidth = h.getBounds()         # the same order back: the values in force
three = threading.Event()

def on_window(bins, status):                  # on the module's thread, one call per window
    if status.running:                        # False in the last call, after the end
        print("window %d: %d counts so far" % (status.winID, sum(bins)))
        if status.winID == 3:
            three.set()

h.setCallback(on_window)
h.accumulate = True                           # windows are summed (False: each replaces the last)
applied = h.enable(0.1)                       # window length actually applied (whole overflow periods)
three.wait(10)                                # windows arrive meanwhile
h.disable(True)                               # after the final call (status.running False)
bins, status = h.getAccumulator()             # copied under the accumulator lock
peak = max(range(len(bins)), key=bins.__getitem__)
print("%.4f s windows: %d counts, peak at %.1f ns" % (applied, sum(bins), (left + (peak + 0.5) * binWidth) * 1e9))

length, bins = h.enableSingle(2.0).get()      # FutureHistogram: (timedelta, UInt64Vector)
# [/hist]
print("single shot:", length, len(bins), "bins")
backend.close()

"""Measurements in Python: a correlation of generated photon pairs fed as an
array, then a recorded file of the board measured in one call."""
import time

import common
import numpy as np
import pylibqel as q

# [fed]
# Photon pairs: input 2 follows input 1 by 2 ns with 50 ps jitter.
rng = np.random.default_rng(1)
t1 = np.cumsum(rng.exponential(1e6, 20_000)).astype(np.uint64)    # about 1 MHz, steps of 1 ps
t2 = t1 + np.uint64(2000) + rng.normal(0, 50, t1.size).astype(np.int64).astype(np.uint64)
records = np.zeros(2 * t1.size, dtype=q.TTMModule.measurement_dtype)
records["channel"] = np.r_[np.full(t1.size, 1), np.full(t2.size, 2)]
records["edge"] = q.QelChannel.RISING
records["timestamp"] = np.r_[t1, t2]
records = records[np.argsort(records["timestamp"], kind="stable")]

g2 = q.Correlation(None, 1, 2, binwidth_ps=10, n_bins=1000)   # +-5 ns in 10 ps bins
g2.start()
g2.feed(records, unit_fs=1000.0)          # 1 ps a timestamp step
g2.stop()
counts, edges = g2.get_data(), g2.bin_edges                     # edges: n + 1 values, ps
peak = np.argmax(counts)
print("peak at %.0f ps, %d pairs, g2 there %.0f" % ((edges[peak] + edges[peak + 1]) / 2,
                                                    counts.sum(), g2.get_normalized()[peak]))
# [/fed]

backend = common.open_board()
ttm = backend.getTTMModule()[0]

# [live]
live = q.CountRate(ttm, [0, 1, 2, 3])   # attached: every acquisition from now on
live.start()
ttm.enable_to_file("tags.bin", q.TTMModule.BINARY)   # the acquisition's own consumer
time.sleep(0.2)
ttm.disable()                            # its end ends the measured span
print(live.wait_until_finished(5.0), "- nothing lost:", not live.incomplete)
live.close()                             # detached
# [/live]

# [file]
rate = q.CountRate(None, [0, 1, 2, 3])
trace = q.Counter(None, [0, 1], binwidth_ps=1_000_000, n_bins=100)   # 1 us bins
info = q.measure_file("tags.bin", rate, trace, threads=2)
print("records:", info["records"] > 0, "- incomplete:", rate.incomplete,
      "- the counts of the live measurement:", (rate.get_counts() == live.get_counts()).all())
print("time trace:", trace.get_data().shape[0], "channels")
# [/file]
backend.close()

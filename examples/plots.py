#!/usr/bin/env python3
"""Acquires a histogram and a time-tag stream from a board and saves a plot of
each: histogram.png (counts against the delay between two inputs) and
timetags.png (the tags of a stream against time, one row per input, and the
intervals between the tags of one input).

    /usr/bin/python3 examples/plots.py <serial port> [folder for the pictures]
    /usr/bin/python3 examples/plots.py --measurements [folder for the pictures]

With --measurements, the measurements of the library on the correlated
sources of the test board (qeltestboard, built beside pylibqel in the build
folder, never installed; scripts/demo.sh runs it so): g2.png, the
normalised correlation of photon pairs with its peak at the set delay;
lifetime.png, the start-stop histogram of decays after a pulsed sync with
the lifetime fitted; timetrace.png, the counts of two inputs in bins of
board time. Exits with status 1 when the peak or the lifetime is not where
the source put it.

The pictures go to the current folder unless a folder is given
(`scripts/snippets.sh build --images` gives docs/images, to regenerate the
documentation's pictures).

On `simboard` the histogrammer sees coincidences 12.5 ns apart on a floor of
accidental pairs, and the time-tag module random events on inputs 1 to 3.
Needs matplotlib (Debian's python3-matplotlib) and NumPy (python3-numpy);
draws with the Agg backend, no display needed. The data are NumPy arrays
throughout.
"""
import os
import sys
import time

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import pylibqel as q  # noqa: E402


def histogram(backend, folder):
    h = backend.getQelHistogrammer()[0]
    h.setMeasCh(1, q.QelChannel.RISING)
    h.setRefCh(0, q.QelChannel.RISING)
    h.setBounds(0.0, 25e-9, 0.1e-9)                # 0 to 25 ns, bins of 100 ps asked for, rounded
    left, right, width = h.getBounds()             # down to 2^n LSBs: the width in force, 62.5 ps on simboard
    length, bins = h.enableSingle(1.0).get()       # one second, summed: every bin of the memory
    counts = np.asarray(bins)[:round((right - left) / width)]   # uint64 array of the window's bins
    delays = (left + (np.arange(counts.size) + 0.5) * width) * 1e9   # bin centres, ns

    fig, ax = plt.subplots(figsize=(7, 3.5))
    ax.step(delays, counts, where="mid", lw=1)
    ax.set_xlabel("delay of input 1 after input 0 (ns)")
    ax.set_ylabel("counts per %.1f ps bin" % (width * 1e12))
    ax.set_title("Histogram, %.1f s" % length.total_seconds())
    ax.grid(alpha=0.3)
    fig.tight_layout()
    path = os.path.join(folder, "histogram.png")
    fig.savefig(path, dpi=100)
    print("histogram: %d bins of %.1f ps, %d counts, peak at %.1f ns -> %s"
          % (counts.size, width * 1e12, counts.sum(), delays[counts.argmax()], os.path.basename(path)))


def timetags(backend, folder):
    ttm = backend.getTTMModule()[0]
    arrays = []
    ttm.enable_arrays(arrays.append, unit=1000)    # picoseconds; both edges of every input (the default)
    time.sleep(0.5)
    ttm.disable()
    ttm.queue_waitEmpty()
    tags = np.concatenate(arrays)                  # one structured array: channel, edge, timestamp
    if not tags.size:
        sys.exit("no time tags arrived")
    stamps = tags["timestamp"]
    inputs = tags["channel"]
    fig, (raster, gaps) = plt.subplots(1, 2, figsize=(9, 3.5))
    channels = np.unique(inputs)
    for ch in channels:
        xs = (stamps[inputs == ch][:400] - stamps[0]) * 1e-6
        raster.plot(xs, np.full(xs.size, ch), "|", ms=12)
    raster.set_xlabel("time (us)")
    raster.set_ylabel("input")
    raster.set_yticks(channels)
    raster.set_title("First tags of each input")
    ch = channels[-1]
    intervals = np.diff(stamps[inputs == ch]) * 1e-6
    gaps.hist(intervals, bins=40)
    gaps.set_xlabel("interval between tags of input %d (us)" % ch)
    gaps.set_ylabel("intervals")
    gaps.set_title("%d tags in 0.5 s" % len(tags))
    fig.tight_layout()
    path = os.path.join(folder, "timetags.png")
    fig.savefig(path, dpi=100)
    print("time tags: inputs %s -> %s" % (", ".join(map(str, channels)), os.path.basename(path)))


# ---- measurements on the test board's correlated sources -------------------

UNIT_FS = 976.5625          # the board's tag unit: 4 ns / 2^12
PAIR_DELAY_PS = 2000        # input 2 follows input 1
PAIR_JITTER_PS = 100
LIFETIME_PS = 5000


def acquire(source, tags, edges):
    """Streams the test board's `source` until it has sent `tags` time tags;
    the records as one array (channel, edge, timestamp in tag units)."""
    import qeltestboard as tb
    board = tb.Board(ttm=True)
    try:
        board.ttm_set_stream(source=source, record=False, seed=7)
        with q.QelBackend() as backend:
            ec = backend.open(board.device, timeout=5.0)
            if ec.value() != 0:
                sys.exit("open the test board failed: %s" % ec.message())
            backend.loadModules()
            ttm = backend.getTTMModule()[0]
            arrays = []
            ttm.enable_arrays(arrays.append, channel_edges=edges, default_edges=q.QelChannel.NONE)
            if not board.ttm_wait_sent(tags, 120.0):
                sys.exit("the test board sent fewer than %d tags" % tags)
            ttm.disable()
            ttm.queue_waitEmpty(30.0)
    finally:
        board.close()
    return np.concatenate(arrays)


def g2_plot(folder):
    import qeltestboard as tb
    source = tb.TTMPairs(channel_a=1, channel_b=2, rate=5e4, delay_ps=PAIR_DELAY_PS,
                         jitter_ps=PAIR_JITTER_PS, background_rate=2e5)
    records = acquire(source, 600_000, {1: q.QelChannel.RISING, 2: q.QelChannel.RISING})
    corr = q.Correlation(None, 1, 2, binwidth_ps=50, n_bins=400)          # +-10 ns in 50 ps bins
    trace = q.Counter(None, [1, 2], binwidth_ps=1_000_000_000, n_bins=1000)  # 1 ms bins
    for m in (corr, trace):
        m.start()
        m.feed(records, UNIT_FS)
        m.stop()
    g2 = corr.get_normalized()                   # counts * T / (w * N_a * N_b)
    edges = corr.bin_edges                       # 401 edges in ps
    centres = (edges[:-1] + edges[1:]) / 2
    peak = centres[np.argmax(g2)]
    floor = np.concatenate([g2[:150], g2[-150:]]).mean()

    fig, ax = plt.subplots(figsize=(7, 3.5))
    ax.semilogy(centres / 1000, g2, drawstyle="steps-mid", lw=1)
    ax.axvline(PAIR_DELAY_PS / 1000, color="grey", ls=":", lw=1)
    ax.set_xlabel("delay of input 2 after input 1 (ns)")
    ax.set_ylabel("g2 (%.1f ps bins)" % corr.binwidth_ps)
    ax.set_title("Correlation of photon pairs: peak at %.0f ps, floor %.2f" % (peak, floor))
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(folder, "g2.png"), dpi=100)
    print("g2: peak %.1f at %.0f ps (set %d ps), floor %.3f -> g2.png" % (g2.max(), peak, PAIR_DELAY_PS, floor))
    ok = abs(peak - PAIR_DELAY_PS) <= 2 * corr.binwidth_ps and g2.max() > 5 and abs(floor - 1) < 0.15

    data = trace.get_data_object()               # counts, lost mask and edges of the same bins
    counts = np.asarray(data.counts)[:, :-1]     # channels x bins; the last bin ends with the span
    ms = np.asarray(data.bin_edges)[:-2] * 1e-9  # each bin's start, ms of board time
    fig, ax = plt.subplots(figsize=(7, 3.5))
    for row, ch in zip(counts, (1, 2)):
        ax.plot(ms, row, lw=1, label="input %d" % ch)
    ax.set_xlabel("board time (ms)")
    ax.set_ylabel("counts per ms")
    ax.set_title("Time trace (Counter)")
    ax.legend()
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(folder, "timetrace.png"), dpi=100)
    expected = 2.5e5 * 1e-3                      # pairs plus background per input and bin
    mean = counts.mean()
    print("time trace: %d bins, %.1f counts per bin (expected %.0f) -> timetrace.png" % (counts.shape[1], mean,
                                                                                          expected))
    return ok and abs(mean - expected) < 0.1 * expected


def lifetime_plot(folder):
    import qeltestboard as tb
    source = tb.TTMPulsed(period_ps=100_000, decays=[tb.TTMDecay(channel=1, lifetime_ps=LIFETIME_PS,
                                                                 probability=0.2)])
    records = acquire(source, 200_000, {0: q.QelChannel.RISING, 1: q.QelChannel.RISING})
    hist = q.StartStop(None, (0, q.QelChannel.RISING), 1, binwidth_ps=100, n_bins=1000)  # 0 to 100 ns
    hist.start()
    hist.feed(records, UNIT_FS)
    hist.stop()
    counts = hist.get_data()
    centres = (hist.bin_edges[:-1] + hist.bin_edges[1:]) / 2
    fit = (centres > 500) & (centres < 5 * LIFETIME_PS) & (counts > 0)
    slope, _ = np.polyfit(centres[fit], np.log(counts[fit]), 1, w=np.sqrt(counts[fit]))
    tau = -1 / slope                             # ps
    fig, ax = plt.subplots(figsize=(7, 3.5))
    ax.semilogy(centres / 1000, np.maximum(counts, 0.5), drawstyle="steps-mid", lw=1)
    ax.semilogy(centres[fit] / 1000, np.exp(np.polyval([slope, _], centres[fit])), "--", lw=1)
    ax.set_ylim(0.5, None)
    ax.set_xlabel("time after the sync (ns)")
    ax.set_ylabel("counts per %.1f ps" % hist.binwidth_ps)
    ax.set_title("Start-stop histogram: lifetime %.2f ns (set %.2f ns)" % (tau / 1000, LIFETIME_PS / 1000))
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(folder, "lifetime.png"), dpi=100)
    print("lifetime: %.0f ps fitted (set %d ps) from %d decays -> lifetime.png" % (tau, LIFETIME_PS, counts.sum()))
    return abs(tau - LIFETIME_PS) < 0.05 * LIFETIME_PS


def measurements(folder):
    ok = g2_plot(folder)
    ok = lifetime_plot(folder) and ok
    return 0 if ok else 1


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--measurements":
        sys.exit(measurements(sys.argv[2] if len(sys.argv) == 3 else "."))
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    folder = sys.argv[2] if len(sys.argv) == 3 else "."
    with q.QelBackend() as backend:
        ec = backend.open({"class": "Serial", "name": sys.argv[1]}, timeout=1.0)
        if ec.value() != 0:
            sys.exit("open %s failed: %s" % (sys.argv[1], ec.message()))
        backend.loadModules()
        histogram(backend, folder)
        timetags(backend, folder)


if __name__ == "__main__":
    main()

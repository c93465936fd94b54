#!/usr/bin/env python3
"""Acquires a histogram and a time-tag stream from a board and saves a plot of
each: histogram.png (counts against the delay between two inputs) and
timetags.png (the tags of a stream against time, one row per input, and the
intervals between the tags of one input).

    /usr/bin/python3 examples/plots.py <serial port> [folder for the pictures]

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


def main():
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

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
Needs matplotlib (Debian's python3-matplotlib); draws with the Agg backend,
no display needed.
"""
import os
import sys
import time

import matplotlib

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
    delays = [(left + (i + 0.5) * width) * 1e9 for i in range(len(bins))]
    used = [(d, n) for d, n in zip(delays, bins) if d <= right * 1e9]   # the window's (right - left) / width

    fig, ax = plt.subplots(figsize=(7, 3.5))
    ax.step([d for d, _ in used], [n for _, n in used], where="mid", lw=1)
    ax.set_xlabel("delay of input 1 after input 0 (ns)")
    ax.set_ylabel("counts per %.1f ps bin" % (width * 1e12))
    ax.set_title("Histogram, %.1f s" % length.total_seconds())
    ax.grid(alpha=0.3)
    fig.tight_layout()
    path = os.path.join(folder, "histogram.png")
    fig.savefig(path, dpi=100)
    print("histogram: %d bins of %.1f ps, %d counts, peak at %.1f ns -> %s"
          % (len(used), width * 1e12, sum(n for _, n in used), max(used, key=lambda p: p[1])[0],
             os.path.basename(path)))


def timetags(backend, folder):
    ttm = backend.getTTMModule()[0]
    tags = []
    ttm.enable(tags.extend, unit=1000)             # picoseconds; both edges of every input (the default)
    time.sleep(0.5)
    ttm.disable()
    ttm.queue_waitEmpty()
    if not tags:
        sys.exit("no time tags arrived")
    t0 = tags[0].timestamp
    fig, (raster, gaps) = plt.subplots(1, 2, figsize=(9, 3.5))
    channels = sorted({t.channel for t in tags})
    for ch in channels:
        xs = [(t.timestamp - t0) * 1e-6 for t in tags if t.channel == ch][:400]
        raster.plot(xs, [ch] * len(xs), "|", ms=12)
    raster.set_xlabel("time (us)")
    raster.set_ylabel("input")
    raster.set_yticks(channels)
    raster.set_title("First tags of each input")
    ch = channels[-1]
    stamps = [t.timestamp for t in tags if t.channel == ch]
    intervals = [(b - a) * 1e-6 for a, b in zip(stamps, stamps[1:])]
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

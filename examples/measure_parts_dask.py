#!/usr/bin/env python3
"""Measures a recording in parts on Dask's distributed scheduler and checks
that the merged result is the result of one pass.

    /usr/bin/python3 examples/measure_parts_dask.py <serial port> [parts]

Records half a second of time tags from the board into a binary file, then
cuts the file into parts of consecutive records. Each part is measured in a
Dask task (pylibqel.measure_file_part) on a local cluster of two worker
processes; the measurements travel back pickled (their saved result), and
the client merges them in the recording's order (merge_next). The count
rate, time trace, start-stop histogram, correlation and coincidences are
then compared with one pass over the whole file (pylibqel.measure_file):
they must be identical, or the example exits with status 1.

For a cluster of several machines, give the Client the scheduler's address
instead of a LocalCluster; every worker needs pylibqel and the file (a
shared folder). Needs Debian's python3-dask and python3-distributed.
"""
import math
import os
import sys
import tempfile
import time

import numpy as np

import pylibqel as q


def measurements():
    """The same measurements, empty, on the inputs simboard streams (1 to 3)."""
    return [
        q.CountRate(None, [1, 2, 3]),
        q.Counter(None, [1, 2, 3], 1_000_000_000, 1000),       # 1 ms bins
        q.StartStop(None, 1, 2, 10_000_000, 500),              # 10 us bins, up to 5 ms
        q.Correlation(None, 1, 3, 10_000_000, 400),            # +-2 ms
        q.Coincidences(None, [[1, 2], [1, 2, 3]], 20_000_000),  # within 20 us
    ]


# [parts]
def measure_part(path, first, count):
    """One Dask task: records [first, first + count) of the file. The
    measurements go back to the client pickled."""
    ms = measurements()
    q.measure_file_part(path, first, count, *ms[:-1])
    q.measure_file_part(path, first, count, ms[-1])   # coincidences in parts: on their own
    return ms


def measure_in_parts(client, path, parts):
    total = q.count_ttm_records(path)
    count = math.ceil(total / parts)
    futures = [client.submit(measure_part, path, first, count, pure=False)
               for first in range(0, total, count)]
    merged = measurements()
    for future in futures:                       # in the recording's order
        for m, part in zip(merged, future.result()):
            m.merge_next(part)
    return merged
# [/parts]


def record(port, path):
    with q.QelBackend() as backend:
        ec = backend.open({"class": "Serial", "name": port}, timeout=1.0)
        if ec.value() != 0:
            sys.exit("open %s failed: %s" % (port, ec.message()))
        backend.loadModules()
        ttm = backend.getTTMModule()[0]
        ttm.enable_to_file(path, q.TTMModule.BINARY)
        time.sleep(0.5)
        ttm.disable()                            # the final header is written


def same(a, b):
    pairs = [(a.get_data(), b.get_data())]
    if hasattr(a, "incomplete"):
        pairs.append((a.incomplete, b.incomplete))
    if hasattr(a, "get_normalized"):
        pairs.append((a.get_normalized(), b.get_normalized()))
    return all(np.array_equal(np.asarray(x), np.asarray(y), equal_nan=True) for x, y in pairs)


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    parts = int(sys.argv[2]) if len(sys.argv) == 3 else 8
    from dask.distributed import Client, LocalCluster

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "run.bin")
        record(sys.argv[1], path)
        whole = measurements()
        info = q.measure_file(path, *whole)
        print("recorded %d records" % info["records"])

        # Processes, so that every part crosses a process boundary.
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                          local_directory=folder) as cluster, Client(cluster) as client:
            merged = measure_in_parts(client, path, parts)

    ok = True
    for a, b in zip(merged, whole):
        equal = same(a, b)
        ok = ok and equal
        print("%-12s %s" % (type(a).__name__, "identical to one pass" if equal else "DIFFERS from one pass"))
    counts = whole[0].get_counts()
    print("%d parts on 2 workers; counts per input: %s" % (parts, ", ".join(str(int(c)) for c in counts)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

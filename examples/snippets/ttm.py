"""Time tags from Python: into a Python callable, then into files."""
import time

import common
import pylibqel as q

backend = common.open_board()
tags = []


def handle(chunk):
    tags.extend(chunk)


# [ttm]
ttm = backend.getTTMModule()[0]
R = q.QelChannel.RISING

# Into Python: one new list of TTMModule.measurement per chunk, on a library
# thread (the list may be empty). unit=1000 gives picoseconds.
ttm.enable(lambda chunk: handle(chunk), unit=1000, channel_edges={0: R})
time.sleep(0.2)
ttm.disable()
ttm.queue_waitEmpty()                   # before the next enable

# Into files, written by the library (no interpreter lock per chunk).
ttm.enable_to_file("run{:d}.bin", q.TTMModule.BINARY, max_file_count=10,
                   max_file_size=1 << 30, stop_callback=lambda: print("done"))
time.sleep(0.2)
ttm.disable()                           # waits for the stream's end, writes the final header
# [/ttm]
print("tags into Python:", "some" if tags else "none", "- incomplete:", ttm.get_acquisition_state().incomplete)
backend.close()

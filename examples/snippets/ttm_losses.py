"""Where a time-tag stream lost data, read beside the records: a buffer too
small for the stream drops what it cannot take, and the reads say where."""
import time

import common

backend = common.open_board()

# [losses]
ttm = backend.getTTMModule()[0]
T = type(ttm)
KINDS = {T.LOSS_REJECTED_FRAME: "rejected frame", T.LOSS_SKIPPED_WORDS: "skipped words",
         T.LOSS_HOST_DROP: "host drop", T.LOSS_SINK_DROP: "buffer full"}

ttm.enable_buffered(max_tags=100, unit=1000)   # picoseconds; a buffer too small on purpose
time.sleep(0.2)                                # no read meanwhile: the buffer fills up
ttm.disable()
seen = 0                                       # records the reads returned so far
while True:
    records, losses = ttm.read(with_losses=True)
    for loss in losses:                        # in order; index counts records from the start
        index = int(loss["index"])             # records before it; index - seen: its place in `records`
        start = f"{int(loss['from'])} ps" if loss["has_from"] else "the start"
        stop = f"{int(loss['to'])} ps" if loss["has_to"] else "the end"
        print(f"{KINDS[int(loss['kind'])]}: {int(loss['count'])} lost after record {index}"
              f" (at {index - seen} of this read), between {start} and {stop}")
    seen += len(records)
    if len(records) == 0:                      # with no time-out: the end (its losses came with it)
        break
print("records read:", seen)
# [/losses]
backend.close()

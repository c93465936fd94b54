"""Time tags recorded into a file from the board, read back into NumPy arrays."""
import time

import common
import pylibqel as q

backend = common.open_board()
ttm = backend.getTTMModule()[0]
ttm.enable_to_file("tags.bin", q.TTMModule.BINARY)
time.sleep(0.2)
ttm.disable()                           # the final header is written

# [read]
header, tags = q.read_ttm_file("tags.bin")      # the whole file: (dict, array)
print(tags.dtype.names, "- unit %g fs, lost events %d" % (header["unit_fs"], header["lost_count"]))
rising = tags[tags["edge"] == q.QelChannel.RISING]["timestamp"]
print("rising edges:", "some" if len(rising) else "none")

# Larger than memory: one array of at most block_tags records at a time.
count = 0
for block in q.iter_ttm_file("tags.bin", block_tags=1 << 20):
    count += len(block)
print("same records block by block:", count == len(tags))
# [/read]

try:
    with open("tags.bin", "r+b") as f:          # a file cut short in its records
        f.truncate(80 + 9 * len(tags) - 4)
    q.read_ttm_file("tags.bin")
except q.TTMFileError as e:                     # a ValueError
    print(e.reason, "- the records before it kept:", len(e.records) == len(tags) - 1,
          "- at their end:", e.offset == 80 + 9 * len(e.records))
backend.close()

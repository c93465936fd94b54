"""What every Python snippet program does before its snippet: open the board
whose serial port is the first argument and load its modules."""

import sys

import pylibqel as q


def open_board():
    if len(sys.argv) < 2:
        sys.exit("usage: %s <serial port>" % sys.argv[0])
    backend = q.QelBackend()
    ec = backend.open({"class": "Serial", "name": sys.argv[1]}, timeout=5.0)
    if ec.value() != 0:
        sys.exit("open %s failed: %s" % (sys.argv[1], ec.message()))
    backend.loadModules()
    return backend


def write_bitfile(path, bitstream_bytes):
    """A small Xilinx .bit file (header fields a-e, then the bitstream), as a
    design tool writes one, for the flash snippets."""
    out = bytearray([0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01])
    for key, text in (("a", "top;UserID=0XFFFFFFFF;Version=2020.2"), ("b", "7a35tcsg324"),
                      ("c", "2023/05/04"), ("d", "10:00:00")):
        data = text.encode() + b"\0"
        out += key.encode() + len(data).to_bytes(2, "big") + data
    out += b"e" + bitstream_bytes.to_bytes(4, "big") + bytes((i * 7) & 0xFF for i in range(bitstream_bytes))
    with open(path, "wb") as f:
        f.write(out)

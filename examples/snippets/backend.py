"""The usual sequence of a pylibqel program, as in C++.

    backend.py [serial port]      without a port: the first FTDI board
"""
# [backend]
import sys

import pylibqel as q

with q.QelBackend() as backend:                  # leaving the block calls close()
    devices, transports = backend.getDevices()   # list of dicts, names of the listed transports
    if len(sys.argv) < 2:
        ec, serial = backend.open()              # first FTDI board (USB 3, then USB 2), timeout 5 s
    else:                                        # or a serial port by its description
        ec = backend.open({"class": "Serial", "name": sys.argv[1]}, timeout=1.0)
    if ec.value() != 0:                           # error_code: value(), message(), category()
        raise SystemExit(repr(ec))                # e.g. "generic (19): No such device"
    backend.loadModules()                         # or loadModules("image.bin")
    master = backend.getQelMasterModule()[0]
    print(master.compileTime, master.hardwareVersion)   # naive local datetime, v3.0.2
    qel = backend.getQel()[0]
    ch = qel.ch(1)
    req = ch.requestEdge(q.QelChannel.RISING)     # in force while `req` lives
    ch.setDeadTime(20e-9)                         # seconds as floats
    table = ch.getCT(5).get()                     # UInt32Vector
# [/backend]

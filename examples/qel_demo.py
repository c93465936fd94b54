#!/usr/bin/env python3
"""pylibqel demo: list the devices, open a board on a serial port by a
hand-written device description, load its modules, print the firmware's
compile time, configure one converter channel, and close the board by
leaving a `with` block.

    PYTHONPATH=build/pylibqel /usr/bin/python3 examples/qel_demo.py /dev/pts/3

`scripts/demo.sh` runs it on the simulated board's pseudo-terminal. Exits
with 0 when every step worked.
"""

import sys

import pylibqel as q


def main(argv):
    if len(argv) != 2:
        print("usage: qel_demo.py <serial device path>", file=sys.stderr)
        return 2
    path = argv[1]

    backend = q.QelBackend()
    print("pylibqel", q.QelBackend.version())

    devices, transports = backend.getDevices()
    print("transports listed:", ", ".join(transports) if transports else "none")
    for device in devices:
        print("  %-8s %-16s %s" % (device.get("class", "?"), device.get("serialNumber", ""),
                                   device.get("description", "")))
    # Pseudo-terminals are not listed among the serial ports: describe the
    # port by hand, as getDevices would.
    device = {"class": "Serial", "name": path}

    with backend:
        ec = backend.open(device, timeout=1.0)
        if ec.value() != 0:
            print("open %s failed: %r" % (path, ec), file=sys.stderr)
            return 1
        print("open %s: %s" % (path, ec))
        backend.loadModules()

        master = backend.getQelMasterModule()[0]
        print("firmware compile time:", master.compileTime.strftime("%Y-%m-%d %H:%M:%S"), "(local time)")
        print("master module:", master.hardwareVersion, "at", hex(master.hwAddr))

        converters = backend.getQel()
        if not converters:
            print("no converter on this board", file=sys.stderr)
            return 1
        qel = converters[0]
        print("converter: %d channels, clock period %.1f ns, LSB %.3f ps"
              % (qel.ch_num, qel.period * 1e9, qel.LSB * 1e12))

        ch = qel.ch(1)
        # Other modules may hold requests of their own: the input reacts to
        # all live requests together (a request for any edge is content with
        # whichever single edge is already set).
        print("channel %d: edges %s" % (ch.index, ch.getEdges().name))
        falling = ch.requestEdge(q.QelChannel.FALLING)  # in force while `falling` lives
        dead = ch.setDeadTime(20e-9)                     # both edges
        print("channel %d: edges %s with our request, dead time %.3f ns (falling edge: %.3f ns)"
              % (ch.index, ch.getEdges().name, dead * 1e9, ch.getDeadTime(q.QelChannel.FALLING) * 1e9))
        if qel.virtualDelayPresent():
            qel.setVirtualDelayEnable(True)
            delay = ch.setVirtualDelay(100 * qel.LSB)
            print("channel %d: virtual delay %.3f ps (%d LSB)" % (ch.index, delay * 1e12, ch.getVirtualDelayRaw()))
        del falling
        print("channel %d: edges %s once our request ended" % (ch.index, ch.getEdges().name))
    # Leaving the block closed the backend: modules gone, link closed.
    print("closed:", backend.getQel() == [])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

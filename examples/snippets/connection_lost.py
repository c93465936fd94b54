"""Reacting to a lost board: the callable only sets an event; the program's
own thread closes and opens again."""
import sys
import threading

import pylibqel as q

# [lost]
lost = threading.Event()
backend = q.QelBackend("", lost.set)      # no close() inside the callback
backend.open({"class": "Serial", "name": sys.argv[1]}, timeout=1.0)
backend.loadModules()
if lost.is_set():
    backend.close()                       # then open() and loadModules() again
# [/lost]
print("connection lost:", lost.is_set())
backend.close()

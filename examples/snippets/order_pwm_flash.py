"""The order checker, the pulse outputs and the flash updater from Python."""
import common
import pylibqel as q

backend = common.open_board()
common.write_bitfile("design.bit", 1000)
# [oc-pwm]
oc = backend.getOrderChecker()[0]
print(oc.errorCount, oc.filterEnabled)        # read from the board at each access
oc.enableFilter()
previous = oc.setCallback(lambda count: print("out of order:", count))   # None the first time

pwm = backend.getPWMModule()[0]
pwm.configChannels(0, 10, 20, 30)             # ints: clock counts
pwm.configChannels(1, 0.0, 1e-6, 1e-6, start=True)   # a float among them: seconds
pwm.configChannels(q.UInt32Vector([0, 1]), [0.0, 1e-6], [2e-6, 2e-6], [2e-6, 2e-6])  # lists: seconds
freq, duty = pwm.setFrequency(2, 1000.0)      # DC defaults to 0.5
# [/oc-pwm]

# [flash]
up = backend.getBitstreamUpdater()[0]         # an S25FL064L, a BitstreamUpdaterModule_v4, ...
failed = up.write("design.bit")               # AUTO; False on success
# another thread may poll up.pageCount() (bytes written) meanwhile
# [/flash]
print("pulse output 2: %.0f Hz, duty cycle %.1f; image written: %s" % (freq, duty, not failed))
backend.close()

"""Thresholds, oscillators and the power controller from Python."""
import common
import pylibqel as q

backend = common.open_board()
# [th]
th = backend.getProgrammableThreshold()[0]
ec = th.setVoltage(0, 0.35)                  # converter channel; or setVoltage([0, 2], 0.35)
ec, volts = th.getVoltage(0)
r = th.getRange(1)                           # DACModule.OutRange; fixed channel: (0, V, V)
ec = th.setChannelStatus([0, 2], q.DACModule.ON, others=q.DACModule.HI_Z)
started = th.autoThreshold([0, 2], lambda ch, ec, volts: print(ch, ec, volts))
th.abortAutoThreshold()                      # pending channels report 125 (ECANCELED)
futures = th.autoThreshold([0])              # FuturePTAutoThresholdResult per channel, list order
ch, ec, volts = futures[0].get()
# [/th]
# [osc]
lmk = backend.getLMK61E2()[0]                # getOscillator() lists both oscillators
lmk.setFrequency(100e6)                      # the frequency reached, Hz
lmk.readRegister(q.IIC_LMK61E2.OUT_SEL)      # a property, maybe a few bits of one register
count = lmk.write2EEPROM()                   # the chip's EEPROM write count (100 at most)
# [/osc]
# [pmic]
pmic = backend.getIRPS5401()[0]
r = pmic.getReadings(q.IIC_IRPS5401.B)       # r.out.V, getattr(r, "in").I; temp is NaN
pmic.getStatus(q.IIC_IRPS5401.A)             # list of IIC_IRPS5401.Fault
q.IIC_IRPS5401.get_FaultDescription(q.IIC_IRPS5401.OKAY)
# [/pmic]
print("threshold of input %d: %.3f V (%s)" % (ch, volts, ec.message()))
backend.close()

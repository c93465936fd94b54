"""The system monitor, the I2C bridge, the EEPROM and the DACs from Python."""
import common
import pylibqel as q

backend = common.open_board()
# [iic]
xadc = backend.getXADC()[0]
xadc.getTemperature()                        # degrees Celsius (CURRENT); MIN, MAX
xadc.read(q.XADCModule.VCC_INT)              # volts; read_aux(0..15)

bridge = backend.getIIC()[0]                 # no QelSoftwareModule in Python, no hwAddr
ec = bridge.write(0x50, 0x10, q.UInt32Vector([0x12, 0x34]))    # one byte per word
ec, words = bridge.read(0x50, 0x10, 4)       # UInt32Vector, empty after some failures

eeprom = backend.getIICMemory()[0]
ec, data = eeprom.read(0, 16)                # UInt8Vector, or None past the end (code 14)
ec = eeprom.write(0x20, q.UInt8Vector(b"calibration"))

dac = backend.getAD56xx()[0]                 # also listed by getDAC()
ec = dac.setVoltage(q.UInt8Vector([0, 1]), 1.25)             # or setVoltage(0, 1.25)
ec = dac.setChannelStatus(q.UInt8Vector([2]), q.DACModule.HI_Z, q.DACModule.KEEP)
ec, volts = dac.getVoltage(0)                # the code last written, in volts
# [/iic]
ec, data = eeprom.read(0, 16)
print("EEPROM: %r (%s) - DAC channel 0: %.4f V" % (bytes(data).decode(), ec.message(), volts))
backend.close()

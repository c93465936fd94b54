"""The SI5338 clock generator from Python: a register file, then one register."""
import common

backend = common.open_board()
with open("clockbuilder.csv", "w") as f:
    f.write("# a small clock plan\n6,0x08,0x1D\n27,0x00,0x80\n255,1,255\n31,0xC0,0xFF\n255,0,255\n")
# [si]
si = backend.getSI5338()[0]
si.loadFromCSV("clockbuilder.csv")           # ignore_PAGE_SEL=False
si.writeRegister(300, 0x12)                  # mask=255; registers 0..347 across two pages
# [/si]
print("register 300: 0x%02x" % si.readRegister(300))
backend.close()

@ Alternate-function push-pull on the I2C lines: a finding at the write.
  .equ CFG, 0x4444BB44
  .include "pins.inc"

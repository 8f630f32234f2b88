@ BUSY with the peripheral off: PE cleared, then SR2 is said. It reads 0x02 while a target holds
@ SDA or SCL low, 0x00 with the bus idle.
  .include "vectors.inc"
  .include "i2c.inc"

  .thumb_func
  .global reset
reset:
  setup
  movs r1, #0
  str r1, [r4, #CR1]
  wait_us 10
  ldr r6, [r4, #SR2]
  say r6
idle:
  b idle

  .include "idle_handlers.inc"

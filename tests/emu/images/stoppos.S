@ Wrong driver: a two-byte reception with POS that clears POS in CR1 right after asking for
@ the STOP, while the STOP is still pending.
  .include "vectors.inc"
  .include "i2c.inc"

  .thumb_func
  .global reset
reset:
  setup
  address_for_read 0xAA, PE | POS | ACK | START
  ldr r1, =PE | POS
  str r1, [r4, #CR1]
  ldr r1, [r4, #SR2]
  wait_sr1 BTF
  ldr r1, =PE | POS | STOP
  str r1, [r4, #CR1]
  ldr r6, [r4, #DR]
  ldr r7, [r4, #DR]
  movs r1, #PE                    @ POS cleared: STOP is still pending
  str r1, [r4, #CR1]
idle:
  b idle

  .include "idle_handlers.inc"

@ Wrong driver: a two-byte reception with POS that reads both bytes at BTF before asking for
@ the STOP. The first read frees the shift register, so the controller clocks a third byte
@ (nobody drives it after the NACK: 0xFF) before the late STOP goes out. Says the bytes.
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
  ldr r6, [r4, #DR]
  ldr r7, [r4, #DR]
  ldr r1, =PE | POS | STOP        @ too late: the third byte is on its way
  str r1, [r4, #CR1]
  say r6
  say r7
idle:
  b idle

  .include "idle_handlers.inc"

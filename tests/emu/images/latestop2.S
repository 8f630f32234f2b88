@ Wrong driver: a two-byte reception with POS (from 0xAC: 0xFF, 0xB8) that reads both bytes at
@ BTF before asking for the STOP. The first read frees the shift register, so the controller
@ clocks a third byte before the late STOP goes out; the sensor let SDA go at the NACK of the
@ second, so nobody drives it (0xFF, where its next register holds 0xC7) and its register
@ pointer stays at 0xAE. A one-byte read without a register then shows the pointer (0xC7 from
@ 0xAE; 0xD1 had it moved on to 0xAF). Says the three bytes it got.
  .include "vectors.inc"
  .include "i2c.inc"

  .thumb_func
  .global reset
reset:
  setup
  address_for_read 0xAC, PE | POS | ACK | START
  ldr r1, =PE | POS
  str r1, [r4, #CR1]
  ldr r1, [r4, #SR2]
  wait_sr1 BTF
  ldr r6, [r4, #DR]
  ldr r7, [r4, #DR]
  ldr r1, =PE | POS | STOP        @ too late: the third byte is on its way
  str r1, [r4, #CR1]
stopping:
  ldr r1, [r4, #CR1]
  tst r1, #STOP
  bne stopping
  ldr r1, =PE | START             @ POS and ACK clear: one byte, NACKed
  str r1, [r4, #CR1]
  wait_sr1 SB
  movs r1, #SENSOR_R
  str r1, [r4, #DR]
  wait_sr1 ADDR
  ldr r1, [r4, #SR2]
  ldr r1, =PE | STOP
  str r1, [r4, #CR1]
  wait_sr1 RXNE
  ldr r8, [r4, #DR]
  say r6
  say r7
  say r8
idle:
  b idle

  .include "idle_handlers.inc"

@ Wrong driver: a three-byte reception (registers 0xAD to 0xAF) that asks for STOP at BTF but
@ never clears ACK, so the last byte is acknowledged and the sensor drives the next one
@ (0x7F): the STOP cannot be made. Says the three bytes, then clears ACK in CR1 while the STOP
@ is pending.
  .include "vectors.inc"
  .include "i2c.inc"

  .thumb_func
  .global reset
reset:
  setup
  address_for_read 0xAD, PE | ACK | START
  ldr r1, [r4, #SR2]
  wait_sr1 BTF
  ldr r6, [r4, #DR]
  ldr r1, =PE | ACK | STOP
  str r1, [r4, #CR1]
  ldr r7, [r4, #DR]
  wait_sr1 RXNE
  ldr r8, [r4, #DR]
  say r6
  say r7
  say r8
  flush
  movs r1, #PE
  str r1, [r4, #CR1]
idle:
  b idle

  .include "idle_handlers.inc"

@ Wrong driver: a one-byte reception that leaves ACK set. The byte (0xD1, register 0xAF) is
@ acknowledged, so the sensor goes on with the next one (0x7F) and drives its first bit, a 0,
@ on SDA: the STOP asked for cannot be made. 1 ms later the image says CR1's upper byte (STOP
@ and ACK still set) and SR2 (BUSY, MSL), then starts its next transfer with a write to CR1
@ while STOP is pending.
  .include "vectors.inc"
  .include "i2c.inc"

  .thumb_func
  .global reset
reset:
  setup
  address_for_read 0xAF, PE | ACK | START
  ldr r1, [r4, #SR2]
  ldr r1, =PE | ACK | STOP        @ ACK should have been cleared before ADDR
  str r1, [r4, #CR1]
  wait_sr1 RXNE
  ldr r6, [r4, #DR]
  wait_us 1000
  ldr r7, [r4, #CR1]
  lsrs r7, r7, #8
  ldr r8, [r4, #SR2]
  say r6
  say r7
  say r8
  flush
  ldr r1, [r4, #CR1]
  orr r1, r1, #START
  str r1, [r4, #CR1]
idle:
  b idle

  .include "idle_handlers.inc"

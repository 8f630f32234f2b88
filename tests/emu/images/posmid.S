@ POS set in the middle of a reception, not from reset: after the first byte the image sets
@ POS and clears ACK while the second byte comes in. With POS the ACK bit speaks for the byte
@ after the one in the shift register, so the second byte is still acknowledged and only the
@ third is not; then STOP at BTF. Says the three bytes.
  .include "vectors.inc"
  .include "i2c.inc"

  .thumb_func
  .global reset
reset:
  setup
  address_for_read 0xAA, PE | ACK | START
  ldr r1, [r4, #SR2]
  wait_sr1 RXNE
  ldr r6, [r4, #DR]
  ldr r1, =PE | POS
  str r1, [r4, #CR1]
  wait_sr1 BTF
  ldr r1, =PE | POS | STOP
  str r1, [r4, #CR1]
  ldr r7, [r4, #DR]
  ldr r8, [r4, #DR]
  say r6
  say r7
  say r8
idle:
  b idle

  .include "idle_handlers.inc"

@ Reads three bytes the reference manual's way, but waits 200 us at BTF first: with data and
@ shift register full the controller holds SCL low, so nothing is lost and no byte more is
@ clocked. Says the three bytes on USART1.
  .include "vectors.inc"
  .include "i2c.inc"

  .thumb_func
  .global reset
reset:
  setup
  address_for_read 0xAA, PE | ACK | START
  ldr r1, [r4, #SR2]              @ clears ADDR
  wait_sr1 BTF                    @ byte 1 in DR, byte 2 in the shift register
  wait_us 200
  movs r1, #PE                    @ NACK the last byte
  str r1, [r4, #CR1]
  ldr r6, [r4, #DR]
  ldr r1, =PE | STOP
  str r1, [r4, #CR1]
  ldr r7, [r4, #DR]
  wait_sr1 RXNE
  ldr r8, [r4, #DR]
  say r6
  say r7
  say r8
idle:
  b idle

  .include "idle_handlers.inc"

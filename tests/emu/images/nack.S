@ Addresses nobody (0x50): the NACK sets AF and, with ITERREN, raises the error interrupt,
@ whose handler says SR1's upper byte, clears AF and asks for the STOP.
  .include "vectors_er.inc"
  .include "i2c.inc"

  .thumb_func
  .global reset
reset:
  setup
  ldr r1, =8 | (1 << 8)           @ FREQ, ITERREN
  str r1, [r4, #CR2]
  ldr r0, =NVIC_ISER1
  movs r1, #(1 << 2)              @ IRQ 34
  str r1, [r0]
  ldr r1, =PE | START
  str r1, [r4, #CR1]
  wait_sr1 SB
  movs r1, #(0x50 << 1)
  str r1, [r4, #DR]
idle:
  b idle

  .thumb_func
i2c2_er:
  ldr r6, [r4, #SR1]
  lsrs r6, r6, #8
  say r6
  movs r1, #0
  str r1, [r4, #SR1]              @ the error flags clear by writing 0
  ldr r1, =PE | STOP
  str r1, [r4, #CR1]
  bx lr

  .include "idle_handlers.inc"

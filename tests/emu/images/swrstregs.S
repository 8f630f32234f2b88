@ SWRST holds the whole peripheral in reset: CR2, CCR and TRISE read their reset values (0, 0,
@ 2) and a write to CR2 under it is lost. A driver that follows the errata's steps literally
@ and only sets PE again then asks for a START with CCR 0: a finding, as the chip would not
@ run. Says the three registers under reset and CR2 after the write.
  .include "vectors.inc"
  .include "i2c.inc"

  .thumb_func
  .global reset
reset:
  setup
  movs r1, #0                     @ PE off
  str r1, [r4, #CR1]
  ldr r1, =SWRST
  str r1, [r4, #CR1]
  ldr r6, [r4, #CR2]
  ldr r7, [r4, #CCR]
  ldr r8, [r4, #TRISE]
  movs r1, #8
  str r1, [r4, #CR2]              @ held in reset: lost
  ldr r9, [r4, #CR2]
  movs r1, #0
  str r1, [r4, #CR1]
  say r6
  say r7
  say r8
  say r9
  flush
  movs r1, #PE
  str r1, [r4, #CR1]
  ldr r1, =PE | START
  str r1, [r4, #CR1]
idle:
  b idle

  .include "idle_handlers.inc"

@ A wait of 2000 cycles on the cycle counter under a SysTick every 1000 cycles, for
@ breakpoints on its instructions: each iteration passes `waithead` and `inwait` once.
  .include "vectors.inc"
  .include "counters.inc"

  .equ TICKS, 0x20000000

  .thumb_func
  .global reset
reset:
  start_counting TICKS
  ldr r2, =2000
  ldr r3, =DWT_CYCCNT
  ldr r6, [r3]
  .global waithead
waithead:
  ldr r0, [r3]
  .global inwait
inwait:
  subs r1, r0, r6
  cmp r1, r2
  bcc waithead
7:
  wfi
  b 7b

  .thumb_func
systick:
  count_tick TICKS
  bx lr

  .thumb_func
i2c2_ev:
  b i2c2_ev

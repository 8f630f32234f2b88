@ The cycle counter enabled (CYCCNTENA) but held by DEMCR.TRCENA clear, read in a wait for a
@ flag that the third SysTick sets, after it has let the counter run again (TRCENA): the
@ count read after the wait is the cycles since that write, however the wait was run.
  .include "vectors.inc"
  .include "counters.inc"

  .equ TICKS, 0x20000000
  .equ FLAG, 0x20000004
  .equ AFTER, 0x20000008

  .thumb_func
  .global reset
reset:
  start_counting TICKS
  ldr r0, =DEMCR
  movs r1, #0
  str r1, [r0]                    @ TRCENA clear: the counter holds
  ldr r3, =DWT_CYCCNT
  ldr r4, =FLAG
1:
  ldr r0, [r3]
  ldr r1, [r4]
  cmp r1, #0
  beq 1b
  ldr r0, [r3]
  str r0, [r4, #4]
7:
  wfi
  b 7b

  .thumb_func
systick:
  count_tick TICKS
  cmp r1, #3
  bne 1f
  str r1, [r0, #4]                @ FLAG
  ldr r0, =DEMCR
  ldr r1, =(1 << 24)
  str r1, [r0]                    @ the counter runs from here
1:
  bx lr

  .thumb_func
i2c2_ev:
  b i2c2_ev

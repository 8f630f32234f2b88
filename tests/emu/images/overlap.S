@ Waits on the cycle counter that store, after their exit test, into words that a SysTick
@ every 1000 cycles adds up: a wide store with a narrower one over part of it, in both
@ orders, with moving and fixed values. Where a jump over the wait ends (at a tick, or at the
@ iteration that leaves) the words must hold what the last iteration run left, byte by byte.
  .include "vectors.inc"
  .include "counters.inc"

  .equ TICKS, 0x20000000
  .equ SUM, 0x20000004
  .equ WORDS, 0x20000010

  @ A wait of 3000 cycles from its start; each iteration that does not leave stores as
  @ \first and \second say (r0: the counter value it read).
  .macro wait_storing first, second
  ldr r6, [r3]
1:
  ldr r0, [r3]
  subs r1, r0, r6
  cmp r1, r2
  bhs 2f
  \first
  \second
  b 1b
2:
  .endm

  .thumb_func
  .global reset
reset:
  start_counting TICKS
  ldr r2, =3000
  ldr r3, =DWT_CYCCNT
  ldr r4, =WORDS
  ldr r5, =0x1234
  ldr r7, =0xAAAAAAAA
  wait_storing "str r0, [r4]", "strh r5, [r4]"              @ moving word, fixed low half
  wait_storing "str r0, [r4, #4]", "strb r5, [r4, #7]"      @ moving word, fixed top byte
  wait_storing "str r7, [r4, #8]", "strh r5, [r4, #10]"     @ fixed word, fixed high half
  wait_storing "strh r5, [r4, #12]", "str r0, [r4, #12]"    @ fixed half, moving word over it
  wait_storing "strb r5, [r4, #17]", "strh r5, [r4, #16]"   @ a byte, a half over it
7:
  wfi
  b 7b

  .thumb_func
systick:
  count_tick TICKS
  ldr r1, [r0, #4]
  ldr r2, [r0, #16]
  add r1, r2
  ldr r2, [r0, #20]
  add r1, r2
  ldr r2, [r0, #24]
  add r1, r2
  ldr r2, [r0, #28]
  add r1, r2
  ldr r2, [r0, #32]
  add r1, r2
  str r1, [r0, #4]
  bx lr

  .thumb_func
i2c2_ev:
  b i2c2_ev

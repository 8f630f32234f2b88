@ WFI reached a few cycles before a SysTick, at a different distance each time: the handler
@ of the tick every 200 cycles waits 160 to 190 cycles (more each tick, sixteen steps) before
@ it returns to the WFI. A run that ends just as a tick is due must leave the core as the
@ tick leaves it: awake after the WFI.
  .include "vectors.inc"
  .include "counters.inc"

  .equ TICKS, 0x20000000

  .thumb_func
  .global reset
reset:
  start_counting TICKS, 200
7:
  wfi
  b 7b

  .thumb_func
systick:
  count_tick TICKS
  ands r1, r1, #15
  adds r1, #80
  nop                             @ an odd number of cycles besides the loop's
1:
  subs r1, #1
  bne 1b
  bx lr

  .thumb_func
i2c2_ev:
  b i2c2_ev

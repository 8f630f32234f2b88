@ A loop of IT blocks that reads no register (never skipped), under a SysTick every 1000
@ cycles whose handler counts in SRAM and keeps the cycle count it saw. Every instruction of
@ the blocks changes a register the next one uses, so an instruction run twice, or once
@ without being counted, shows in the registers, the counts and the tick times: a run cut
@ anywhere, inside a block too, must end as the run in one piece does. The handler returns
@ from inside a block.
  .include "vectors.inc"
  .include "counters.inc"

  .equ TICKS, 0x20000000
  .equ SEEN, 0x20000004

  .thumb_func
  .global reset
reset:
  start_counting TICKS
  movs r2, #1
  movs r3, #3
  movs r4, #5
  movs r5, #7
  movs r7, #0
  ldr r6, =2000
1:
  adds r2, r2, r3
  cmp r2, r4
  ittet hi
  addhi r3, r3, r2
  .global inblock
inblock:
  eorhi r4, r4, r3
  subls r4, r4, r2
  lslhi r5, r5, #1
  ands r5, r5, #0xFF
  itt eq
  addeq r5, r5, r2
  addeq r5, r5, #1
  cmp r3, r5
  ite lo
  movlo r3, r4
  movhs r3, r5
  itt ne                          @ a block with an instruction the interpreter leaves to the
  clzne r8, r5                    @ core: the core runs it, a cut in it comes at its end
  addne r7, r7, r8
  subs r6, r6, #1
  bne 1b
  mov r0, r2
  lsls r0, r0, #22
  lsrs r0, r0, #22
  count_down_and_sleep

  .thumb_func
systick:
  count_tick TICKS
  ldr r1, =DWT_CYCCNT
  ldr r1, [r1]
  str r1, [r0, #4]
  cmp r1, #0                      @ the return from inside a block
  it ne
  bxne lr
  udf #1

  .thumb_func
i2c2_ev:
  b i2c2_ev

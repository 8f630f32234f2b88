@ A wait on the cycle counter that takes one of two ways round, of the same length and with
@ the same registers and flags at the head: before a deadline it does nothing, after it
@ writes SHPR3 (a system register, outside SRAM) every time. The deadline falls between
@ the counts the third and the fourth iteration read (15 and 23): the iteration seen whole
@ before a proof takes the first way, the one proved the second. SHPR3 is read back at the
@ end.
  .include "vectors.inc"
  .include "counters.inc"

  .equ SHPR3, 0xE000ED20
  .equ DEADLINE, 0x14
  .equ END, 0x00000200
  .equ RESULT, 0x20000000

  .thumb_func
  .global reset
reset:
  start_cycle_counter
  ldr r3, =DWT_CYCCNT
  ldr r4, =SHPR3
  ldr r5, =0x40000000
  ldr r6, =DEADLINE
  ldr r7, =END
  movs r1, #0
1:
  ldr r0, [r3]
  cmp r0, r7
  bhs 3f
  cmp r0, r6
  bhs 2f
  nop
  cmp r1, r1
  b 1b
2:
  str r5, [r4]
  cmp r1, r1
  b 1b
3:
  ldr r0, [r4]
  ldr r1, =RESULT
  str r0, [r1]
7:
  wfi
  b 7b

  .include "idle_handlers.inc"

@ Busy waits of the shapes compilers make, one after another, with a SysTick every 1000
@ cycles that counts in SRAM. What the waits leave behind (counts, the last counter value
@ seen, the ticks) decides how long the final loop runs, which reads no register and is
@ never skipped: a wait skipped wrongly shows in the instruction count and in the time of
@ every later tick.
  .include "vectors.inc"
  .include "counters.inc"

  .equ TICKS, 0x20000000
  .equ LAST, 0x20000004

  .thumb_func
  .global reset
reset:
  start_cycle_counter
  ldr r0, =TICKS
  movs r1, #0
  str r1, [r0]
  start_tick

  @ 1. Waits that share one counter read through calls, their state on the stack (-O0).
  movs r0, #25
  bl delay_ms

  @ 2. A wait that counts its iterations and stores each counter value it reads.
  bl now
  mov r5, r0
  movs r6, #0
  ldr r4, =LAST
  ldr r2, =20000
1:
  adds r6, #1
  ldr r3, =DWT_CYCCNT
  ldr r0, [r3]
  str r0, [r4]
  subs r0, r0, r5
  cmp r0, r2
  bcc 1b
  mov r8, r6

  @ 3. A wait left when a stepping register equals its bound exactly.
  movs r7, #0
  ldr r1, =3001
2:
  ldr r0, [r3]
  adds r7, #1
  cmp r7, r1
  bne 2b

  @ 4. A wait left when a register counting down by 3 turns negative.
  ldr r1, =2000
3:
  ldr r0, [r3]
  subs r1, r1, #3
  cmp r1, #0
  bge 3b
  mov r9, r1

  @ 5. Waiting for five ticks counted by the interrupt, bounded by the cycle counter.
  ldr r4, =TICKS
  ldr r5, [r4]
  adds r5, #5
  bl now
  mov r6, r0
4:
  ldr r0, [r4]
  cmp r0, r5
  bhs 5f
  ldr r3, =DWT_CYCCNT
  ldr r0, [r3]
  subs r0, r0, r6
  ldr r2, =100000
  cmp r0, r2
  bcc 4b
5:
  @ 6. A wait left before it writes a register that moves with the counter and that it never
  @ reads: at the end that register holds the counter value of the iteration before, as the
  @ last jump left it (a tick comes back into the wait three times and it is proved again each
  @ time; the last jump runs up to the iteration that leaves).
  bl now
  mov r6, r0
  ldr r2, =3500
  ldr r3, =DWT_CYCCNT
6:
  ldr r0, [r3]
  subs r1, r0, r6
  cmp r1, r2
  bhs 7f
  mov r7, r0
  b 6b
7:
  @ The results decide the length of the last loop.
  ldr r0, =LAST
  ldr r0, [r0]
  add r0, r7
  add r0, r8
  add r0, r9
  ldr r1, [r4]
  adds r0, r0, r1
  lsls r0, r0, #17
  lsrs r0, r0, #17
  count_down_and_sleep

  .thumb_func
now:                              @ the one counter read that every wait shares
  push {r7, lr}
  ldr r3, =DWT_CYCCNT
  ldr r0, [r3]
  pop {r7, pc}

  .thumb_func
since:                            @ r0 = start; returns the cycles since
  push {r7, lr}
  sub sp, #8
  add r7, sp, #0
  str r0, [r7, #4]
  bl now
  ldr r3, [r7, #4]
  subs r0, r0, r3
  adds r7, #8
  mov sp, r7
  pop {r7, pc}

  .thumb_func
delay_ms:                         @ r0 = periods of 1000 cycles, each from the end of the last
  push {r7, lr}
  sub sp, #8
  add r7, sp, #0
  str r0, [r7, #4]
  bl now
  str r0, [r7, #0]
  b 2f
1:
  ldr r0, [r7, #0]
  bl since
  ldr r2, =999
  cmp r0, r2
  ite ls
  movls r3, #1
  movhi r3, #0
  uxtb r3, r3
  cmp r3, #0
  bne 1b
  ldr r3, [r7, #0]
  add.w r3, r3, #1000
  str r3, [r7, #0]
  ldr r3, [r7, #4]
  subs r3, #1
  str r3, [r7, #4]
2:
  ldr r3, [r7, #4]
  cmp r3, #0
  bne 1b
  adds r7, #8
  mov sp, r7
  pop {r7, pc}

  .thumb_func
systick:
  ldr r0, =TICKS
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  bx lr

  .thumb_func
i2c2_ev:
  b i2c2_ev

@ Stretches that repeat, each a tick period (1000 cycles) of busy waiting on the cycle counter cut by a
@ SysTick every 1000 cycles whose handler counts in SRAM and keeps a register on the stack:
@ the firmware's delay, with its count in a register the handler saves; a delay that also
@ ends when the tick count reaches a deadline; a delay that writes a peripheral every
@ period, which may not be jumped over. What they leave behind decides how long the
@ final loop runs, as in waits.S: a repetition jumped over wrongly shows in the instruction
@ count and in the time of every later tick.
  .include "vectors.inc"
  .include "counters.inc"

  .equ TICKS, 0x20000000
  .equ SAVED, 0x20000004

  .thumb_func
  .global reset
reset:
  start_cycle_counter
  ldr r0, =TICKS
  ldr r1, =0x7FFFFF80             @ the tick count crosses 2^31 in the first delay
  str r1, [r0]
  movs r1, #0
  str r1, [r0, #4]
  start_tick

  @ 1. 300 periods.
  ldr r0, =300
  bl delay

  @ 2. At most 1000 periods, until 150 more ticks have been counted.
  ldr r4, =TICKS
  ldr r5, [r4]
  adds r5, #150
  ldr r0, =1000
  bl delay_until
  mov r8, r0                      @ the periods left: about 850 if it ended on the ticks

  @ 3. 100 periods, writing the SysTick reload value again in each.
  movs r0, #100
  bl delay_writing

  @ The results decide the length of the last loop.
  ldr r0, =TICKS
  ldr r1, [r0, #4]                @ what the handler saw in r4 last
  ldr r0, [r0]
  add r0, r8
  add r0, r1
  lsls r0, r0, #17
  lsrs r0, r0, #13
  count_down_and_sleep

  .thumb_func
delay:                            @ r0 = periods of 1000 cycles, each from the end of the last
  delay_entry
1:
  wait_period
2:
  cmp r4, #0
  bne 1b
  pop {r4, pc}

  .thumb_func
delay_until:                      @ r0 = periods at most, r5 = tick count to end at
  delay_entry
1:
  wait_period
  ldr r0, =TICKS
  ldr r0, [r0]
  cmp r0, r5
  bhs 3f
2:
  cmp r4, #0
  bne 1b
3:
  mov r0, r4
  pop {r4, pc}

  .thumb_func
delay_writing:                    @ r0 = periods
  delay_entry
1:
  wait_period
  ldr r0, =SYST_CSR
  str r2, [r0, #4]
2:
  cmp r4, #0
  bne 1b
  pop {r4, pc}

  .thumb_func
systick:
  push {r4, lr}
  ldr r0, =TICKS
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  str r4, [r0, #4]
  pop {r4, pc}

  .thumb_func
i2c2_ev:
  b i2c2_ev

@ Waits on an input: SDA (PB11, a floating input) polled in GPIOB IDR until a stuck target
@ pulls it low, then until it lets go at its fault window's end; the cycle count at each
@ change is kept. No interrupt runs, so nothing but the input ends either wait.
  .include "vectors.inc"
  .include "counters.inc"

  .equ RCC_APB2ENR, 0x40021018
  .equ GPIOB_IDR, 0x40010C08
  .equ LOW_AT, 0x20000000
  .equ HIGH_AT, 0x20000004

  .thumb_func
  .global reset
reset:
  ldr r0, =RCC_APB2ENR
  movs r1, #(1 << 3)              @ IOPBEN
  str r1, [r0]
  start_cycle_counter
  ldr r3, =DWT_CYCCNT
  ldr r4, =GPIOB_IDR
  ldr r5, =LOW_AT
1:
  ldr r0, [r4]
  lsls r0, r0, #20                @ bit 11 into N
  bmi 1b
  ldr r0, [r3]
  str r0, [r5]
2:
  ldr r0, [r4]
  lsls r0, r0, #20
  bpl 2b
  ldr r0, [r3]
  str r0, [r5, #4]
7:
  wfi
  b 7b

  .include "idle_handlers.inc"

@ A wait on the cycle counter that walks memory as it waits: it fills a buffer in SRAM, and
@ adds up the bytes of SRAM from SCAN on, the reset fill (0xA5) and then a word the image
@ put there, both through 16-bit loads and stores whose base moves with every iteration.
@ The first iterations read alike; the later ones do not.
  .include "vectors.inc"
  .include "counters.inc"

  .equ SUM, 0x20000000
  .equ BUF, 0x20000100
  .equ SCAN, 0x20000400

  .thumb_func
  .global reset
reset:
  start_cycle_counter
  ldr r0, =SCAN + 64
  ldr r1, =0x11223344
  str r1, [r0]
  ldr r4, =BUF
  ldr r5, =0x5A5A0000
  ldr r7, =SCAN
  movs r1, #0
  mov r9, r1
  ldr r2, =1500
  ldr r3, =DWT_CYCCNT
  ldr r6, [r3]
1:
  ldr r0, [r3]
  subs r1, r0, r6
  cmp r1, r2
  bhs 2f
  str r5, [r4]
  adds r4, #4
  ldrb r1, [r7]
  adds r7, #1
  add r9, r1
  adds r5, #1
  b 1b
2:
  ldr r0, =SUM
  mov r1, r9
  str r1, [r0]
7:
  wfi
  b 7b

  .include "idle_handlers.inc"

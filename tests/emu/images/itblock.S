@ Pends SysTick from inside an IT block: the exception must wait for the block's last
@ instruction, so its handler sees r5 already incremented (else it faults).
  .include "vectors.inc"

  .equ ICSR, 0xE000ED04
  .equ PENDSTSET, 1 << 26

  .thumb_func
  .global reset
reset:
  ldr r0, =ICSR
  ldr r1, =PENDSTSET
  movs r5, #0
  cmp r5, #0
  ittt eq
  streq r1, [r0]          @ SysTick pending from here on
  addeq r5, r5, #1
  addeq r5, r5, #1
  movs r6, #1             @ the first place the exception may be taken
idle:
  b idle

  .thumb_func
systick:
  cmp r5, #2
  bne inside
  bx lr
inside:
  udf #2

  .thumb_func
i2c2_ev:
  b i2c2_ev

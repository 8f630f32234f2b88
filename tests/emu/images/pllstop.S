@ Started with the PLL left running and driving SYSCLK: back to the HSI (waiting for SWS to
@ show it), the PLL turned off, then new PLL fields (the HSE times 6) written, either at once
@ or only once PLLRDY has cleared (the word at `wait_ready`, which the test patches: 0 or 1).
  .include "vectors.inc"

  .equ RCC_CR, 0x40021000
  .equ RCC_CFGR, 0x40021004

  .thumb_func
  .global reset
reset:
  ldr r0, =RCC_CR
  ldr r1, [r0, #4]
  bics r1, r1, #3                 @ SW: HSI
  str r1, [r0, #4]
on_hsi:
  ldr r1, [r0, #4]
  tst r1, #0xC                    @ SWS
  bne on_hsi
  ldr r1, [r0]
  bics r1, r1, #(1 << 24)         @ PLLON off
  str r1, [r0]
  ldr r2, =wait_ready
  ldr r2, [r2]
  cbz r2, write
stopped:
  ldr r1, [r0]
  tst r1, #(1 << 25)              @ PLLRDY
  bne stopped
write:
  ldr r1, =(1 << 16) | (4 << 18)  @ PLLSRC HSE, PLLMUL x6
  str r1, [r0, #4]
idle:
  wfi
  b idle

  .include "idle_handlers.inc"

  .balign 4
  .global wait_ready
wait_ready:
  .word 1

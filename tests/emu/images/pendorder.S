@ Which pending exception is taken first. With PRIMASK set, SysTick (exception 15) and the I2C2
@ event and error interrupts (IRQ 33 and 34: exceptions 49 and 50) are pended together, then
@ PRIMASK is cleared, three times over:
@   1. all at priority 0: the lowest exception number first (15, 49, 50);
@   2. IRQ 34 at 0x00, IRQ 33 at 0x40, SysTick at 0x80: the highest priority first (50, 49, 15);
@   3. with PRIGROUP 5 (group in bits 7:6, subpriority in bits 5:4), IRQ 33 at 0x50, IRQ 34 at
@      0x40 and SysTick at 0x60: one group, so the subpriority decides (50, 49, 15).
@ The handlers only return; the second and third of each set are tail-chained.
  .include "vectors_er.inc"

  .equ NVIC_ISER1, 0xE000E104
  .equ NVIC_ISPR1, 0xE000E204
  .equ NVIC_IPR8, 0xE000E420       @ priority bytes of IRQ 32 to 35
  .equ ICSR, 0xE000ED04
  .equ AIRCR, 0xE000ED0C
  .equ SHPR3, 0xE000ED20
  .equ LINES, (1 << 1) | (1 << 2)  @ IRQ 33 and 34 in ISER1 and ISPR1

  .macro pend_all_and_release
  cpsid i
  ldr r0, =NVIC_ISPR1
  movs r1, #LINES
  str r1, [r0]
  ldr r0, =ICSR
  ldr r1, =(1 << 26)               @ PENDSTSET
  str r1, [r0]
  cpsie i
  nop
  .endm

  .macro set_priorities lines, systick  @ the priority bytes of IRQ 32 to 35, and SHPR3
  ldr r0, =NVIC_IPR8
  ldr r1, =\lines
  str r1, [r0]
  ldr r0, =SHPR3
  ldr r1, =\systick
  str r1, [r0]
  .endm

  .thumb_func
  .global reset
reset:
  ldr r0, =NVIC_ISER1
  movs r1, #LINES
  str r1, [r0]
  pend_all_and_release

  set_priorities 0x00004000, 0x80000000     @ IRQ 33 at 0x40, IRQ 34 at 0x00, SysTick at 0x80
  pend_all_and_release

  ldr r0, =AIRCR
  ldr r1, =0x05FA0500              @ PRIGROUP 5
  str r1, [r0]
  set_priorities 0x00405000, 0x60000000     @ IRQ 33 at 0x50, IRQ 34 at 0x40, SysTick at 0x60
  pend_all_and_release
1:
  wfi
  b 1b

  .thumb_func
systick:
  bx lr

  .thumb_func
i2c2_ev:
  bx lr

  .thumb_func
i2c2_er:
  bx lr

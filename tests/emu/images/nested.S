@ SysTick at the lowest priority pends the I2C2 event interrupt (priority 0) from its handler,
@ which preempts it. The main loop keeps comparing and branching across both, so flags
@ lost in an exception frame would show as a wrong count.
  .include "vectors.inc"

  .equ NVIC_ISER1, 0xE000E104
  .equ NVIC_ISPR1, 0xE000E204
  .equ SHPR3, 0xE000ED20
  .equ SYST_CSR, 0xE000E010
  .equ I2C2_EV_BIT, 1 << (33 - 32)

  .thumb_func
  .global reset
reset:
  ldr r0, =NVIC_ISER1
  movs r1, #I2C2_EV_BIT
  str r1, [r0]
  ldr r0, =SHPR3
  ldr r1, =0xF0000000     @ SysTick priority 15
  str r1, [r0]
  ldr r0, =SYST_CSR
  ldr r1, =999
  str r1, [r0, #4]        @ LOAD: a tick every 1000 cycles
  movs r1, #0
  str r1, [r0, #8]        @ VAL
  movs r1, #7             @ core clock, interrupt, enable
  str r1, [r0]
  movs r4, #0
  movs r5, #0
count:
  adds r4, r4, #1
  cmp r4, #100
  ite lo
  addlo r5, r5, #1
  subhs r5, r5, #1
  cmp r4, #200
  bne count
  @ r5 is 99 - 101 = -2 here whatever interrupted the loop; anything else faults.
  adds r5, r5, #2
  cbz r5, done
  udf #1
done:
  wfi
  b done

  .thumb_func
systick:
  ldr r0, =SYST_CSR
  movs r1, #0
  str r1, [r0]            @ one tick is enough
  ldr r0, =NVIC_ISPR1
  movs r1, #I2C2_EV_BIT
  str r1, [r0]            @ taken here, before the next instruction
  nop
  bx lr

  .thumb_func
i2c2_ev:
  nop
  bx lr

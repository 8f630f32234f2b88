@ Turns on I2C2 and sets NOSTRETCH in its CR1, a bit the board does not model.
  .include "vectors.inc"

  .equ RCC_APB1ENR, 0x4002101C
  .equ I2C2_CR1, 0x40005800

  .thumb_func
  .global reset
reset:
  ldr r0, =RCC_APB1ENR
  ldr r1, =(1 << 22)
  str r1, [r0]
  ldr r0, =I2C2_CR1
  movs r1, #(1 << 7)
  str r1, [r0]
  b reset

  .include "idle_handlers.inc"

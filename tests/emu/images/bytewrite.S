@ Enables the I2C2 event line, then clears another line of the same NVIC word with a byte
@ write: merged with what ICER reads back, it would clear the I2C2 line as well.
  .include "vectors.inc"

  .equ NVIC_ISER1, 0xE000E104
  .equ NVIC_ICER1, 0xE000E184

  .thumb_func
  .global reset
reset:
  ldr r0, =NVIC_ISER1
  movs r1, #(1 << (33 - 32))      @ I2C2_EV
  str r1, [r0]
  ldr r0, =NVIC_ICER1
  movs r1, #(1 << (32 - 32))      @ I2C1_ER
  strb r1, [r0]
idle:
  b idle

  .include "idle_handlers.inc"

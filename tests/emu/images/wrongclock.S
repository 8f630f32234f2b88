@ Left on the 8 MHz HSI, sends 'A' on USART1 with the BRR meant for 72 MHz (a ninth of
@ 115200 baud) and starts I2C2 with a CCR that gives 400 kHz.
  .include "vectors.inc"

  .equ RCC_APB2ENR, 0x40021018
  .equ RCC_APB1ENR, 0x4002101C
  .equ USART1, 0x40013800
  .equ I2C2, 0x40005800

  .thumb_func
  .global reset
reset:
  ldr r0, =RCC_APB2ENR
  ldr r1, =(1 << 14) | (1 << 2)   @ USART1, GPIOA
  str r1, [r0]
  ldr r0, =RCC_APB1ENR
  ldr r1, =(1 << 22)              @ I2C2
  str r1, [r0]

  ldr r0, =USART1
  ldr r1, =0x271
  str r1, [r0, #0x08]             @ BRR
  ldr r1, =(1 << 13) | (1 << 3)   @ UE, TE
  str r1, [r0, #0x0C]
  movs r1, #'A'
  str r1, [r0, #0x04]

  ldr r0, =I2C2
  movs r1, #8
  str r1, [r0, #0x04]             @ CR2: FREQ 8 MHz
  movs r1, #10
  str r1, [r0, #0x1C]             @ CCR: 8 MHz / (2 * 10) = 400 kHz
  movs r1, #1
  str r1, [r0]                    @ PE
  ldr r1, =(1 << 8) | 1
  str r1, [r0]                    @ START
idle:
  b idle

  .include "idle_handlers.inc"

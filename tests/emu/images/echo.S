@ Sends back every byte USART1 receives, polling: 115200 baud from the 8 MHz clock, the
@ received byte written to the data register as soon as RXNE is set (a character takes 695
@ cycles, the loop a few).
  .include "vectors.inc"

  .equ RCC_APB2ENR, 0x40021018
  .equ USART1, 0x40013800

  .thumb_func
  .global reset
reset:
  ldr r0, =RCC_APB2ENR
  ldr r1, =(1 << 14) | (1 << 2)   @ USART1 and GPIOA
  str r1, [r0]
  ldr r0, =USART1
  movs r1, #69                    @ 115200 baud from 8 MHz
  str r1, [r0, #8]
  ldr r1, =(1 << 13) | (1 << 3) | (1 << 2)  @ UE, TE, RE
  str r1, [r0, #12]
1:
  ldr r1, [r0]                    @ SR
  tst r1, #(1 << 5)               @ RXNE
  beq 1b
  ldr r2, [r0, #4]                @ DR
  str r2, [r0, #4]
  b 1b

  .include "idle_handlers.inc"

@ A start-up that assumes the reset state: the PLL set up for 72 MHz without first going back
@ to the HSI and stopping it, and interrupts taken as PRIMASK came (never unmasked). Then
@ SysTick interrupts every millisecond (its handler returns at once) and 'U' goes out on
@ USART1 at the BRR meant for 72 MHz.
  .include "vectors.inc"
  .include "counters.inc"

  .equ RCC_CR, 0x40021000
  .equ RCC_CFGR, 0x40021004
  .equ RCC_APB2ENR, 0x40021018
  .equ FLASH_ACR, 0x40022000
  .equ GPIOA_CRH, 0x40010804
  .equ USART1, 0x40013800

  @ Sets the ON bit of an oscillator in RCC_CR (at r0) and waits for its ready bit above it.
  .macro turn_on bit
  ldr r1, [r0]
  orr r1, r1, #(1 << \bit)
  str r1, [r0]
1:
  ldr r1, [r0]
  tst r1, #(1 << (\bit + 1))
  beq 1b
  .endm

  .thumb_func
  .global reset
reset:
  ldr r0, =RCC_CR
  turn_on 16                      @ HSEON, then HSERDY
  ldr r2, =FLASH_ACR
  movs r1, #0x12                  @ two wait states, prefetch
  str r1, [r2]
  ldr r1, =(1 << 16) | (7 << 18) | (4 << 8)  @ PLLSRC HSE, PLLMUL x9, APB1 /2
  str r1, [r0, #4]
  turn_on 24                      @ PLLON, then PLLRDY
  ldr r1, [r0, #4]
  bic r1, r1, #3
  orr r1, r1, #2                  @ SW: PLL
  str r1, [r0, #4]
switched:
  ldr r1, [r0, #4]
  and r1, r1, #0xC
  cmp r1, #0x8                    @ SWS: PLL
  bne switched

  start_tick 72000                @ a millisecond at 72 MHz

  ldr r0, =RCC_APB2ENR
  ldr r1, =(1 << 14) | (1 << 2)   @ USART1, GPIOA
  str r1, [r0]
  ldr r0, =GPIOA_CRH
  ldr r1, [r0]
  bic r1, r1, #0xF0
  orr r1, r1, #0xB0               @ PA9: alternate-function push-pull
  str r1, [r0]
  ldr r0, =USART1
  ldr r1, =0x271                  @ 115200 baud at 72 MHz
  str r1, [r0, #0x08]
  ldr r1, =(1 << 13) | (1 << 3)   @ UE, TE
  str r1, [r0, #0x0C]
  movs r1, #'U'
  str r1, [r0, #0x04]
idle:
  wfi
  b idle

  .thumb_func
systick:
  bx lr

  .thumb_func
i2c2_ev:
  b i2c2_ev

@ Reads two bytes from the sensor in the order of the reference manual: POS and ACK set
@ before START, ACK cleared while ADDR holds the bus, then ADDR cleared, STOP at BTF. With
@ POS the ACK value counts for the byte after the next, so the first byte is acknowledged
@ and only the second is not. Polled, on the 8 MHz HSI.
  .include "vectors.inc"

  .equ RCC_APB2ENR, 0x40021018
  .equ RCC_APB1ENR, 0x4002101C
  .equ GPIOB_CRH, 0x40010C04
  .equ I2C2, 0x40005800
  .equ CR1, 0x00
  .equ CR2, 0x04
  .equ DR, 0x10
  .equ SR1, 0x14
  .equ SR2, 0x18
  .equ CCR, 0x1C
  .equ TRISE, 0x20
  .equ PE, 1
  .equ START, 1 << 8
  .equ STOP, 1 << 9
  .equ ACK, 1 << 10
  .equ POS, 1 << 11

  .thumb_func
  .global reset
reset:
  ldr r0, =RCC_APB2ENR
  movs r1, #(1 << 3)              @ GPIOB
  str r1, [r0]
  ldr r0, =RCC_APB1ENR
  ldr r1, =(1 << 22)              @ I2C2
  str r1, [r0]
  ldr r0, =GPIOB_CRH
  ldr r1, =0x4444FF44             @ PB10, PB11 alternate open-drain
  str r1, [r0]

  ldr r0, =I2C2
  movs r1, #8
  str r1, [r0, #CR2]              @ FREQ 8 MHz
  movs r1, #40
  str r1, [r0, #CCR]              @ 8 MHz / (2 * 40) = 100 kHz
  movs r1, #9
  str r1, [r0, #TRISE]
  ldr r1, =POS | ACK | PE
  str r1, [r0, #CR1]
  ldr r1, =POS | ACK | START | PE
  str r1, [r0, #CR1]
wait_sb:
  ldr r1, [r0, #SR1]
  tst r1, #1
  beq wait_sb
  movs r1, #((0x77 << 1) | 1)     @ the sensor, read
  str r1, [r0, #DR]
wait_addr:
  ldr r1, [r0, #SR1]
  tst r1, #2
  beq wait_addr
  ldr r1, =POS | PE               @ ACK low while the bus is held
  str r1, [r0, #CR1]
  ldr r1, [r0, #SR2]              @ clears ADDR
wait_btf:
  ldr r1, [r0, #SR1]
  tst r1, #4
  beq wait_btf
  ldr r1, =POS | STOP | PE
  str r1, [r0, #CR1]
  ldr r1, [r0, #DR]
  ldr r1, [r0, #DR]
idle:
  b idle

  .include "idle_handlers.inc"

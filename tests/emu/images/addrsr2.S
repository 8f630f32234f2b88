@ ADDR stays set, and SCL held, until SR1 and then SR2 are read: an SR2 read with no SR1 read
@ since ADDR came up leaves it. Says SR1 after that lone SR2 read (ADDR, nothing received),
@ then clears ADDR properly and receives one byte, which it says too.
  .include "vectors.inc"
  .include "i2c.inc"

  .thumb_func
  .global reset
reset:
  setup
  ldr r1, =PE | START
  str r1, [r4, #CR1]
  wait_sr1 SB
  movs r1, #SENSOR_W
  str r1, [r4, #DR]
  wait_sr1 ADDR
  ldr r1, [r4, #SR2]
  movs r1, #0xAA
  str r1, [r4, #DR]
  wait_sr1 BTF
  ldr r1, =PE | START             @ ACK clear: one byte
  str r1, [r4, #CR1]
  wait_sr1 SB
  movs r1, #SENSOR_R
  str r1, [r4, #DR]
  wait_us 200                     @ the address is acknowledged, SR1 not read
  ldr r1, [r4, #SR2]              @ alone: does not clear ADDR
  wait_us 200
  ldr r6, [r4, #SR1]
  ldr r1, [r4, #SR2]              @ after SR1: clears ADDR
  ldr r1, =PE | STOP
  str r1, [r4, #CR1]
  wait_sr1 RXNE
  ldr r7, [r4, #DR]
  say r6
  say r7
idle:
  b idle

  .include "idle_handlers.inc"

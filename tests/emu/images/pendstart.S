@ Wrong driver: asks for a START and, before it is on the bus, sets ACK with a
@ read-modify-write of CR1, which can set a second START: a finding.
  .include "vectors.inc"
  .include "i2c.inc"

  .thumb_func
  .global reset
reset:
  setup
  ldr r1, =PE | START
  str r1, [r4, #CR1]
  ldr r1, [r4, #CR1]
  orr r1, r1, #ACK
  str r1, [r4, #CR1]
idle:
  b idle

  .include "idle_handlers.inc"

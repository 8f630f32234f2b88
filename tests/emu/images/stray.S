@ Reads a register of a peripheral the board does not model (the DAC).
  .include "vectors.inc"

  .thumb_func
  .global reset
reset:
  ldr r0, =0x40007400
  ldr r1, [r0]
  b reset

  .include "idle_handlers.inc"

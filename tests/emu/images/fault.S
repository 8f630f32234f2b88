@ Executes an undefined instruction straight after reset.
  .include "vectors.inc"

  .thumb_func
  .global reset
reset:
  movs r0, #1
  udf #7

  .include "idle_handlers.inc"

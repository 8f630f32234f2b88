@ Executes an undefined instruction straight after reset.
  .include "vectors.inc"

  .thumb_func
  .global reset
reset:
  movs r0, #1
  udf #7

  .thumb_func
systick:
  b systick

  .thumb_func
i2c2_ev:
  b i2c2_ev

@ TRISE while PE = 1.
  .equ REG, TRISE
  .include "timingpe.inc"

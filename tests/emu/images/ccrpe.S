@ CCR while PE = 1.
  .equ REG, CCR
  .include "timingpe.inc"

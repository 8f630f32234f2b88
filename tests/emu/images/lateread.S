@ Wrong driver: byte N-1 read after the STOP condition.
  .equ LATE, 1
  .include "btf.inc"

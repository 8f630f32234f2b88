@ The reference: TXE waited for.
  .equ WAIT, 1
  .include "dr.inc"

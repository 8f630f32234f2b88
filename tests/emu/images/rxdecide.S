@ The idle wait under an RX flood, with a decision on every received byte.
  .equ LOOK_FOR, 1
  .include "rxflood.inc"

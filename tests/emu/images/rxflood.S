@ The idle wait under an RX flood, the received bytes unused once the buffer is full.
  .equ LOOK_FOR, 0
  .include "rxflood.inc"

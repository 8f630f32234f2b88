@ STOP asked for after the other master's STOP: it stays pending.
  .equ LATE, 1
  .include "arlo.inc"

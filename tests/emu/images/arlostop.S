@ STOP asked for at once after ARLO: the other master's STOP clears it.
  .include "arlo.inc"

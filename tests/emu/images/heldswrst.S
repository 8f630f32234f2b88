@ SWRST while the held STOP is pending: taken, the transaction ends in the reset.
  .equ RESET, 1
  .include "heldstop.inc"

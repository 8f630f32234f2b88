@ The held STOP goes out once the target lets go.
  .include "heldstop.inc"

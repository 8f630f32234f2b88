@ The BUSY lock met with the errata's recovery: START goes out.
  .equ ERRATA, 1
  .include "lock.inc"

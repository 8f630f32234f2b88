@ The errata's recovery begun while the lock holds a START pending: PE off is taken, START goes
@ out after it.
  .equ ERRATA, 1
  .equ PENDING, 1
  .include "lock.inc"

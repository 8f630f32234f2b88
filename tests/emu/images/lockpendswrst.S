@ SWRST alone while the lock holds a START pending: taken, but the lock stays.
  .equ PENDING, 1
  .equ SWRST_ONLY, 1
  .include "lock.inc"

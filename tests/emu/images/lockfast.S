@ The errata's sequence with one store per level: too short to be seen, the lock stays.
  .equ ERRATA, 1
  .equ FAST, 1
  .include "lock.inc"

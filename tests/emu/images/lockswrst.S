@ The BUSY lock met with PE off and SWRST alone: the lock stays, START never goes out.
  .include "lock.inc"

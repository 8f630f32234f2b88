@ The reference: levels of 10 us free the target.
  .equ CFG, PINS_OD
  .equ LEVEL, 10
  .include "pulses.inc"

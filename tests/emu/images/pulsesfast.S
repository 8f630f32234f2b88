@ Levels of 0.375 and 0.625 us, shorter than the target's minimum high and low times: it stays stuck.
  .equ CFG, PINS_OD
  .equ LEVEL, 0
  .include "pulses.inc"

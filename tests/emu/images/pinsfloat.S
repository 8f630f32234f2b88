@ Floating inputs: nothing reaches the bus, AF.
  .equ CFG, 0x44444444
  .include "pins.inc"

@ The reference: the pins are the controller's, the sensor answers.
  .equ CFG, PINS_AF_OD
  .include "pins.inc"

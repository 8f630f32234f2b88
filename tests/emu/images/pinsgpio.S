@ Open-drain outputs driven high (a recovery that forgot to hand the pins back): AF.
  .equ CFG, PINS_OD
  .include "pins.inc"

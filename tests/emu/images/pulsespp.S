@ Push-pull outputs: SDA driven high against the target holding it low is a finding.
  .equ CFG, PINS_PP
  .equ LEVEL, 10
  .include "pulses.inc"

@ Branches with BX to an address whose bit 0 is clear: the core would leave Thumb state,
@ which a Cortex-M3 cannot.
  .include "vectors.inc"

  .thumb_func
  .global reset
reset:
  adr r0, landing       @ a plain address: bit 0 clear
  bx r0
  .balign 4
  .global landing
landing:
  nop
  b landing

  .include "idle_handlers.inc"

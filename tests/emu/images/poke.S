@ One access of the test's choosing, then idles. The test patches the three words at `access`
@ in the loaded image: the address, the value and the kind (1, 2 or 4: a store of that many
@ bytes; 0: a word load whose value is then stored to `echo`, an address no model covers, so
@ that the board's report shows what was read).
  .include "vectors.inc"

  .thumb_func
  .global reset
reset:
  ldr r0, =access
  ldr r1, [r0]
  ldr r2, [r0, #4]
  ldr r3, [r0, #8]
  cmp r3, #1
  beq byte
  cmp r3, #2
  beq half
  cmp r3, #4
  beq word
  ldr r2, [r1]
  ldr r1, =echo
  str r2, [r1]
  b idle
byte:
  strb r2, [r1]
  b idle
half:
  strh r2, [r1]
  b idle
word:
  str r2, [r1]
idle:
  wfi
  b idle

  .include "idle_handlers.inc"

  .equ echo, 0x40007400   @ the DAC, which the board does not model
  .global echo_address
  .equ echo_address, echo

  .balign 4
  .global access
access:
  .word 0, 0, 0

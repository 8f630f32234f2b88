@ Runs a script of register accesses that the test patches into `script` before the board
@ starts: entries of four words, kind, address, a and b. Kind 1 stores a; 2 loads, into the
@ next word of `results`; 3 waits until the word read, under the mask a, equals b; 4 reads the
@ word, clears the bits a, sets the bits b and writes it back; 0 ends the script. The first
@ word of `results` counts the entries done; the loaded words follow it.
  .include "vectors.inc"

  .equ results, 0x20000000
  .global results_address
  .equ results_address, results

  .thumb_func
  .global reset
reset:
  ldr r0, =script
  ldr r5, =results
  movs r6, #0                     @ entries done
  adds r7, r5, #4                 @ where the next loaded word goes
next:
  str r6, [r5]
  ldmia r0!, {r1, r2, r3, r4}
  cmp r1, #1
  beq store
  cmp r1, #2
  beq load
  cmp r1, #3
  beq wait
  cmp r1, #4
  beq modify
idle:
  wfi
  b idle
store:
  str r3, [r2]
  b done
load:
  ldr r1, [r2]
  stmia r7!, {r1}
  b done
wait:
  ldr r1, [r2]
  ands r1, r3
  cmp r1, r4
  bne wait
  b done
modify:
  ldr r1, [r2]
  bics r1, r3
  orrs r1, r4
  str r1, [r2]
done:
  adds r6, #1
  b next

  .include "idle_handlers.inc"

  .balign 4
  .global script
script:
  .space 4 * 4 * 32

@ The reference sequence, with a wait of 200 us at BTF.
  .equ WAIT_BTF, 1
  .include "btf.inc"

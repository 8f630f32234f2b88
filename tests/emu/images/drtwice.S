@ The second DR write before TXE replaces the byte waiting.
  .include "dr.inc"

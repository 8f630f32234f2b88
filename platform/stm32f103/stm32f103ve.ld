/* STM32F103VE: 512 KiB flash, 64 KiB SRAM. No heap: nothing allocates at run time. */

ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 512K
  SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

/* The stack starts at the top of SRAM and grows down towards .bss. */
_estack = ORIGIN(SRAM) + LENGTH(SRAM);
_min_stack = 4K;

SECTIONS
{
  .isr_vector ORIGIN(FLASH) :
  {
    KEEP(*(.isr_vector))
  } > FLASH

  .text :
  {
    *(.text .text.*)
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > FLASH

  .ARM.exidx :
  {
    *(.ARM.exidx .ARM.exidx.* .gnu.linkonce.armexidx.*)
  } > FLASH

  /* Static constructors: the board's own objects first, the application's after them. */
  .init_array :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*libboard_stm32f103.a:*(SORT_BY_INIT_PRIORITY(.init_array.*) .init_array))
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(4);
    _edata = .;
  } > SRAM AT > FLASH
  _sidata = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    _ebss = .;
  } > SRAM

  /DISCARD/ :
  {
    *(.fini_array .fini_array.*)
  }
}

ASSERT(_ebss + _min_stack <= _estack, "static RAM leaves too little room for the stack")
ASSERT(SIZEOF(.isr_vector) == 76 * 4, "the vector table has the initial SP and 75 handlers")

/* Flash only: the bus examples keep their variables on the stack. */
MEMORY { FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 512K }
SECTIONS { .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) } > FLASH }

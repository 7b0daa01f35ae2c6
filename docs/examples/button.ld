/* Flash only: the example keeps no variables in RAM. */
MEMORY { FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 512K }
SECTIONS { .text : { KEEP(*(.vectors)) *(.text*) } > FLASH }

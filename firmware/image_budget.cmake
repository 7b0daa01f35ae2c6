# What the image may take of the device (512 KiB flash, 96 KiB RAM): flash for the vectors,
# code, constants and the load image of the initialised data; RAM for the initialised and
# zeroed data (the heap and stack reservation is address space, counted apart). Read by the
# firmware build's size report, the image check and the benchmark's targets.
set(F401_FLASH_BUDGET 8192)
set(F401_RAM_BUDGET 4608)

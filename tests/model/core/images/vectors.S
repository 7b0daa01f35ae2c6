@ The vector table linked into every core test image: each handler an image does not define
@ is Default_Handler, which spins.
    .include "common.inc"

    .macro vector name

    .weak \name
    .thumb_set \name, Default_Handler
    .word \name
    .endm

    .section .vectors, "a"
    .word _estack
    .word Reset_Handler
    vector NMI_Handler
    vector HardFault_Handler
    vector MemManage_Handler
    vector BusFault_Handler
    vector UsageFault_Handler
    .word 0, 0, 0, 0
    vector SVC_Handler
    vector DebugMon_Handler
    .word 0
    vector PendSV_Handler
    vector SysTick_Handler
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29
    vector IRQ\n\()_Handler
    .endr
    .irp n, 30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56
    vector IRQ\n\()_Handler
    .endr
    .irp n, 57,58,59,60,61,62,63,64,65,66,67,68,69,70,71,72,73,74,75,76,77,78,79,80,81,82,83,84
    vector IRQ\n\()_Handler
    .endr

    .text
    .thumb_func
    .global Default_Handler
Default_Handler:
    b Default_Handler

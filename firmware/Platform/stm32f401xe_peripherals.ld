/* Bus addresses of the register blocks that the firmware declares as objects. */
RCC_regs          = 0x40023800;
PWR_regs          = 0x40007000;
FLASH_regs        = 0x40023C00;
GPIOA_regs        = 0x40020000;
USART2_regs       = 0x40004400;
ADC1_regs         = 0x40012000;
DMA2_regs         = 0x40026400;
DMA2_Stream0_regs = 0x40026410;
TIM2_regs         = 0x40000000;
TIM4_regs         = 0x40000800;
TIM5_regs         = 0x40000C00;
SysTick_regs      = 0xE000E010;
NVIC_regs         = 0xE000E100;
SCB_regs          = 0xE000ED00;

#pragma once
// Everything a host test or fuzz target needs to drive the firmware logic: the firmware's
// own declarations (one loop pass, the line and record steps, the command interpreter, the
// USART2 handler), the observable register blocks and the device fake.
#include "device_fake.h"
#include "main.h"
#include "register_bus.h"
#include "stm32f4xx_it.h"

// The image's main, renamed for the host build. It never returns: start-up, then the loop.
int firmware_main(void);

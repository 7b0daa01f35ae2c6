/* Coverage probe: branches whose directions and counts are known from the source alone.
   Built at -O0 so that each `if` and loop condition is one conditional branch; `clamp` is
   inlined at its three calls. The markers name the lines the test checks. */
#include <stdint.h>

extern uint32_t _estack;
void Reset_Handler(void);

__attribute__((section(".vectors"), used)) static void* const vectors[16] = {&_estack, (void*)Reset_Handler};

volatile int sink;

static inline __attribute__((always_inline)) int clamp(int v)
{
    if (v > 100) {  /* @clamp_test */
        return 100; /* @clamp_high */
    }
    return v;
}

static int count_odd(int n)
{
    int odd = 0;
    for (int i = 0; i < n; ++i) { /* @loop */
        if (i & 1) {              /* @odd_test */
            ++odd;                /* @odd_count */
        }
    }
    return odd;
}

static void never_called(void) { sink = 7; /* @never */ }

void Reset_Handler(void)
{
    sink = clamp(50);
    sink = clamp(500);
    sink = clamp(20);
    sink = count_odd(5);
    if (sink == 1234) { /* @unlikely */
        never_called();
    }
    for (;;) {
    }
}

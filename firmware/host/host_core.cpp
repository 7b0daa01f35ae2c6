#include "core_intrinsics.h"
#include "register_bus.h"

namespace host {
namespace detail {
bool primask = false;
RegisterObserver* observer = nullptr;
}  // namespace detail

bool irqMasked() { return detail::primask; }
}  // namespace host

extern "C" void __disable_irq(void)
{
    host::detail::primask = true;
    if (host::detail::observer != nullptr) {
        host::detail::observer->irqMaskChanged(true);
    }
}

extern "C" void __enable_irq(void)
{
    host::detail::primask = false;
    if (host::detail::observer != nullptr) {
        host::detail::observer->irqMaskChanged(false);
    }
}

#include "targets.h"

#include <cstdio>

namespace f401bench {

std::string Target::text() const
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %g %s", kind == Kind::AtMost ? "<=" : ">=", limit, unit.c_str());
    return buf;
}

}  // namespace f401bench

#include "summary.h"

#include <algorithm>

namespace f401bench {

Summary summarize(std::vector<double> v)
{
    Summary s;
    s.count = v.size();
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    const std::size_t mid = v.size() / 2;
    s.median = v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2.0;
    return s;
}

}  // namespace f401bench

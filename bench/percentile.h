#pragma once
// The nearest-rank percentile of a set of samples; 0 for none.
#include <algorithm>
#include <cstddef>
#include <vector>

inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size() - 1) + 0.5))];
}

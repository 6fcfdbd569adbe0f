// The figures of paired runs: the median of each side, and the median of the
// runs' ratios with their spread (the middle half of the ratios, from the
// first quartile to the third), so that one figure shows how far it can be
// trusted on a busy machine.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace kovra::bench {

inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

inline double median(const std::vector<double>& v) { return quantile(v, 0.5); }

// The ratio a[i] / b[i] of each pair.
inline std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    if (b[i] > 0) r.push_back(a[i] / b[i]);
  return r;
}

// "0.93x (0.88-0.97)": the median ratio and the middle half of the ratios.
inline std::string ratioText(const std::vector<double>& r) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2fx (%.2f-%.2f)", median(r), quantile(r, 0.25), quantile(r, 0.75));
  return buf;
}

}  // namespace kovra::bench

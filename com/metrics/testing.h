// Test helpers: read one sample back from a rendered page.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "com/metrics/metrics.h"

namespace com::metrics::testing {

// The value of the sample spelled `series` on `page` (the metric name with its labels exactly as
// the page writes them, e.g. `jobs_total{kind="main"}`); nullopt when the page has no such line.
inline std::optional<double> SampleOf(std::string_view page, std::string_view series) {
  size_t at = 0;
  while (at < page.size()) {
    size_t end = page.find('\n', at);
    if (end == std::string_view::npos) end = page.size();
    std::string_view line = page.substr(at, end - at);
    at = end + 1;
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      const std::string value(line.substr(series.size() + 1));
      return std::strtod(value.c_str(), nullptr);  // reads "+Inf", "-Inf" and "NaN" too
    }
  }
  return std::nullopt;
}

// The same on the process-wide registry's page as it is now; 0 when absent.
inline double DefaultSample(std::string_view series) { return SampleOf(Default().Render(), series).value_or(0); }

}  // namespace com::metrics::testing

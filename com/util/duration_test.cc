/*
 * Compares DurationText with a table of exact strings around the unit changes, for negative values
 * and at both ends of int64_t.
 */
#include "com/util/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(DurationText, LargestFittingUnitWithEveryDigitThatCounts) {
  struct Case {
    int64_t ns;
    const char* want;
  };
  // For example, 3'661'500'000'000 ns is 61 whole minutes and 1.5 s, and the minutes split into
  // 1h1m.
  const Case cases[] = {
      {0, "0s"},
      {150, "150ns"},
      {999, "999ns"},
      {1'000, "1µs"},
      {1'500, "1.5µs"},
      {820'000, "820µs"},
      {1'000'000, "1ms"},
      {1'500'000, "1.5ms"},
      {1'503'000, "1.503ms"},
      {1'503'123, "1.503123ms"},
      {999'999'999, "999.999999ms"},
      {1'500'000'000, "1.5s"},
      {2'000'123'000, "2.000123s"},
      {59'999'999'999, "59.999999999s"},
      {60'000'000'000, "1m0s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'661'500'000'000, "1h1m1.5s"},
      {-2'000, "-2µs"},
      {-90'000'000'000, "-1m30s"},
      // The most negative duration has no positive counterpart in int64_t.
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
  };
  // A mismatch does not stop the loop, and the raw count is printed because rows have no name.
  for (const auto& c : cases) EXPECT_EQ(com::util::DurationText(std::chrono::nanoseconds(c.ns)), c.want) << c.ns;
}

}  // namespace

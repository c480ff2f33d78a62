/*
 * Drives the number readers of convert.h through their public functions, so each text takes the
 * inline path or the general conversion just as a caller's would. Random plain decimals are
 * compared bit for bit with std::from_chars; tables of fixed texts then pin the result code and
 * the value left in the output at the limits where one path hands over to the other. The last test
 * covers the narrowing that ParseFloat32 falls back on for values outside the float range.
 */
#include "com/cfgs/convert.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

using com::cfgs::NumResult;

// The value from_chars gives for a decimal text (no leading '+': callers strip it).
template <class T>
T reference(const std::string& s) {
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
  EXPECT_EQ(r.ec, std::errc()) << s;
  EXPECT_EQ(r.ptr, s.data() + s.size()) << s;
  return v;
}

// Plain decimals of every shape the short reading takes (and some it leaves to the general one)
// must give exactly the correctly rounded value: doubles for ParseFloat64, and floats rounded once
// (not through a double) for ParseFloat32.
TEST(Convert, PlainDecimalsAreCorrectlyRounded) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200000; ++i) {
    // 1 to 12 digits before the point and 0 to 11 after it: up to 23, so texts over 19 digits
    // reach the general conversion. "123456.789" splits the two readers: 123456789 is below 2^53
    // and is divided by 1000 as a double, but is above 2^24, so ParseFloat32 leaves it to the
    // general one.
    const int intDigits = 1 + static_cast<int>(rng() % 12);
    const int fracDigits = static_cast<int>(rng() % 12);
    std::string s = (rng() % 4 == 0) ? "-" : "";
    for (int d = 0; d < intDigits; ++d) s.push_back(static_cast<char>('0' + rng() % 10));
    if (fracDigits > 0) {
      s.push_back('.');
      for (int d = 0; d < fracDigits; ++d) s.push_back(static_cast<char>('0' + rng() % 10));
    }
    double d = 1;
    ASSERT_EQ(com::cfgs::ParseFloat64(s, d), NumResult::Ok) << s;
    const double wantD = reference<double>(s);
    ASSERT_EQ(std::memcmp(&d, &wantD, sizeof d), 0) << s;  // bit for bit: -0 too
    float f = 1;
    ASSERT_EQ(com::cfgs::ParseFloat32(s, f), NumResult::Ok) << s;
    const float want = reference<float>(s);
    ASSERT_EQ(std::memcmp(&f, &want, sizeof f), 0) << s;
  }
}

TEST(Convert, NumbersAtTheEdgesOfTheShortReading) {
  struct {
    const char* text;
    NumResult r;
    double want;
  } floats[] = {
      {"1.5", NumResult::Ok, 1.5},
      {"+1.5", NumResult::Ok, 1.5},
      {"-0.25", NumResult::Ok, -0.25},
      {"9007199254740993", NumResult::Ok, 9007199254740992.0},  // 2^53 + 1 rounds to even
      {"0.1000000000000000000000001", NumResult::Ok, 0.1},      // more digits than fit
      {"1.", NumResult::Ok, 1.0},
      {".5", NumResult::Ok, 0.5},
      {"1e3", NumResult::Ok, 1000.0},
      {"1e-400", NumResult::Ok, 0.0},
      {"", NumResult::Syntax, 0},
      {"-", NumResult::Syntax, 0},
      {".", NumResult::Syntax, 0},
      {"+-1", NumResult::Syntax, 0},
      {"1.5x", NumResult::Syntax, 0},
      {"1..5", NumResult::Syntax, 0},
      {"1e400", NumResult::Range, HUGE_VAL},
  };
  for (const auto& c : floats) {
    // 7 is no expected value in the table, so an output left unwritten fails, on Syntax and Range
    // too.
    double d = 7;
    EXPECT_EQ(com::cfgs::ParseFloat64(c.text, d), c.r) << c.text;
    EXPECT_EQ(d, c.want) << c.text;
  }

  // Up to 18 digits are read inline, 19 or more by the general conversion. There the magnitude
  // 9223372036854775808 is accepted only with a minus sign.
  struct {
    const char* text;
    NumResult r;
    int64_t want;
  } ints[] = {
      {"0", NumResult::Ok, 0},
      {"-0", NumResult::Ok, 0},
      {"+42", NumResult::Ok, 42},
      {"999999999999999999", NumResult::Ok, 999999999999999999},  // 18 digits
      {"-9223372036854775808", NumResult::Ok, INT64_MIN},
      {"9223372036854775807", NumResult::Ok, INT64_MAX},
      {"9223372036854775808", NumResult::Range, INT64_MAX},
      {"-99999999999999999999", NumResult::Range, INT64_MIN},
      {"", NumResult::Syntax, 0},
      {"+", NumResult::Syntax, 0},
      {"1.0", NumResult::Syntax, 0},
      {"--1", NumResult::Syntax, 0},
      {"12a", NumResult::Syntax, 0},
  };
  for (const auto& c : ints) {
    int64_t v = 7;
    EXPECT_EQ(com::cfgs::ParseInt64(c.text, v), c.r) << c.text;
    EXPECT_EQ(v, c.want) << c.text;
  }

  // 19 digits still fit inline; the 20-digit texts go to the general conversion.
  struct {
    const char* text;
    uint64_t max;
    NumResult r;
    uint64_t want;
  } uints[] = {
      {"4294967295", UINT32_MAX, NumResult::Ok, 4294967295u},
      {"4294967296", UINT32_MAX, NumResult::Range, UINT32_MAX},
      {"9999999999999999999", UINT64_MAX, NumResult::Ok, 9999999999999999999u},  // 19 digits
      {"18446744073709551615", UINT64_MAX, NumResult::Ok, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, NumResult::Range, UINT64_MAX},
      {"+1", UINT64_MAX, NumResult::Syntax, 0},
      {"-1", UINT64_MAX, NumResult::Syntax, 0},
      {"", UINT64_MAX, NumResult::Syntax, 0},
  };
  for (const auto& c : uints) {
    uint64_t v = 7;
    EXPECT_EQ(com::cfgs::ParseUint64(c.text, v, c.max), c.r) << c.text;
    EXPECT_EQ(v, c.want) << c.text;
  }
}

// The largest float is 2^128 - 2^104. Adding 2^102 stays under half a step and rounds back to it;
// adding 2^103 is exactly halfway and becomes infinity.
TEST(Convert, NarrowFloatRoundsAtTheEndOfTheRange) {
  constexpr double maxF = 3.4028234663852886e38;
  EXPECT_EQ(com::cfgs::NarrowFloat(maxF), 3.4028234663852886e38f);
  EXPECT_EQ(com::cfgs::NarrowFloat(maxF + 0x1p102), 3.4028234663852886e38f);
  EXPECT_TRUE(std::isinf(com::cfgs::NarrowFloat(maxF + 0x1p103)));
  EXPECT_TRUE(std::isinf(com::cfgs::NarrowFloat(-1e300)));
  EXPECT_TRUE(std::isnan(com::cfgs::NarrowFloat(NAN)));
  EXPECT_EQ(com::cfgs::NarrowFloat(0.1), 0.1f);
}

}  // namespace

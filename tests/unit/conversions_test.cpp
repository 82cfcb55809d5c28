// Time conversions: a fix's time to Unix milliseconds, the budget to ticks.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "acquisition/acquire_location.h"
#include "acquisition/position_sample.h"

namespace orvane {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kEpoch = 116'444'736'000'000'000;  // 1970-01-01 in ticks since 1601

struct Case {
  std::int64_t in;
  std::int64_t out;
};

TEST(ToUnixMillisTest, Table) {
  const Case cases[] = {
      {kEpoch, 0},
      {kEpoch + 9'999, 0},
      {kEpoch + 10'000, 1},
      {kEpoch - 1, 0},  // truncated toward zero, not floored
      {kEpoch - 10'000, -1},
      {kEpoch - 10'001, -1},
      {0, -11'644'473'600'000},
      {133'485'408'000'000'000, 1'704'067'200'000},
      {133'485'408'000'012'345, 1'704'067'200'001},
      // (t - epoch) / 10,000 worked out exactly; the plain expression overflows.
      {kMin, -933'981'677'285'477},
      {kMax, 910'692'730'085'477},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUnixMillis(c.in), c.out) << "UniversalTime " << c.in;
  }
}

TEST(ToUnixMillisTest, AgreesWithThePlainFormulaWhereThatDoesNotOverflow) {
  const auto plain = [](std::int64_t t) { return (t - kEpoch) / 10'000; };
  for (std::int64_t t = kEpoch - 30'000; t <= kEpoch + 30'000; ++t) {
    ASSERT_EQ(ToUnixMillis(t), plain(t)) << t;
  }
  for (std::int64_t t = -30'000; t <= 30'000; ++t) {
    ASSERT_EQ(ToUnixMillis(t), plain(t)) << t;
  }
  const std::int64_t lowest = kMin + kEpoch;
  for (const std::int64_t t : {lowest, lowest + 1, lowest + 9'999, kMax - 9'999, kMax - 1, kMax}) {
    EXPECT_EQ(ToUnixMillis(t), plain(t)) << t;
  }
}

TEST(FreshQueryTimeoutTest, TicksSaturateAtTheBounds) {
  constexpr std::int64_t kLargest = kMax / 10'000;   // 922,337,203,685,477 ms
  constexpr std::int64_t kSmallest = kMin / 10'000;  // -922,337,203,685,477 ms
  const Case cases[] = {
      {1, 10'000},
      {10'000, 100'000'000},
      {0, 0},
      {-1, -10'000},
      {-10'000, -100'000'000},
      {kLargest, kLargest * 10'000},
      {kLargest + 1, kMax},
      {1'000'000'000'000'000, kMax},
      {kMax, kMax},  // Long.MAX_VALUE: no limit
      {kSmallest, kSmallest * 10'000},
      {kSmallest - 1, kMin},
      {kMin, kMin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FreshQueryTimeout(c.in), c.out) << "timeoutMs " << c.in;
  }
}

}  // namespace
}  // namespace orvane

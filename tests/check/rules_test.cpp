// The check program's rules that no environment here can show: which cause a
// request's end is given, by route, timing and what the machine checks found,
// and GeoClue's version as the advice on sources reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check.h"

namespace orvane::check {

// What check_linux.cpp needs of the rest of the program.
void Checks::push_back(Check check) { list_.push_back(std::move(check)); }
void Step(const char*) noexcept {}
void ReportAbruptEnd(const char*, bool) noexcept {}

namespace {

MachineFacts Facts(const char* route, std::vector<Cause> causes = {}, bool geoclueNew = false) {
  MachineFacts facts;
  facts.route = route;
  facts.causes = std::move(causes);
  facts.geoclueNew = geoclueNew;
  return facts;
}

struct Case {
  const char* what;
  const char* status;
  std::int64_t elapsedMs;
  std::int64_t budgetMs;
  MachineFacts facts;
  Cause expected;
};

TEST(CauseOfRequest, ByRouteTimingAndFacts) {
  const Case cases[] = {
      {"no completion", "", -1, 2'000, Facts("GeoClue"), Cause::kNoEnd},
      {"GeoClue's refusal", "denied", 5, 2'000, Facts("GeoClue"), Cause::kLinuxDenied},
      {"the portal's refusal", "denied", 5, 2'000, Facts("portal"), Cause::kPortalDenied},
      {"GeoClue's switch", "disabled", 5, 2'000, Facts("GeoClue"), Cause::kLinuxDisabled},
      {"the portal's NotAllowed", "disabled", 5, 2'000, Facts("portal"), Cause::kPortalDisabled},
      {"the portal's Response 2", "unavailable", 40, 2'000, Facts("portal"),
       Cause::kPortalNoService},
      {"no source through the portal", "unavailable", 3'100, 2'000, Facts("portal"),
       Cause::kLinuxNoSource},
      // GeoClue answered every machine check, then left Start unanswered
      // until the library's own bound: not "no source", though well after a
      // small budget.
      {"Start never answered, small budget", "unavailable", 10'010, 2'000, Facts("GeoClue"),
       Cause::kLinuxNoAnswer},
      {"Start never answered, budget beyond the bound", "unavailable", 10'010, 30'000,
       Facts("GeoClue"), Cause::kLinuxNoAnswer},
      {"no source, the default budget", "unavailable", 11'020, 10'000, Facts("GeoClue"),
       Cause::kLinuxNoSource},
      {"no source, GeoClue 2.7.2 or later", "unavailable", 3'020, 2'000, Facts("GeoClue", {}, true),
       Cause::kLinuxNoSourceNew},
      {"a machine cause first", "unavailable", 10'010, 2'000,
       Facts("GeoClue", {Cause::kLinuxNoAgent}), Cause::kLinuxNoAgent},
      {"no answer found by the machine checks", "unavailable", 10'010, 2'000,
       Facts("GeoClue", {Cause::kLinuxNoAnswer}), Cause::kLinuxNoAnswer},
      {"no system bus before no service", "unavailable", 3, 2'000,
       Facts("", {Cause::kLinuxNoSystemBus, Cause::kLinuxNoService}), Cause::kLinuxNoSystemBus},
      {"no portal in a sandbox", "unavailable", 3, 2'000, Facts("", {Cause::kPortalMissing}),
       Cause::kPortalMissing},
      {"unavailable soon, nothing found", "unavailable", 40, 2'000, Facts("GeoClue"), Cause::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CauseOfRequest(c.status, c.elapsedMs, c.budgetMs, c.facts), c.expected) << c.what;
  }
}

TEST(VersionAtLeast, DebianVersions) {
  const struct {
    const char* version;
    bool atLeast272;
  } cases[] = {{"2.6.0-2+deb12u1", false}, {"2.7.1-1", false}, {"2.7.2-1", true},
               {"2.7.10", true},           {"2.8.0", true},    {"3.0", true},
               {"1:2.7.2-1ubuntu1", true}, {"2.7", false},     {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(VersionAtLeast(c.version, 2, 7, 2), c.atLeast272) << c.version;
  }
}

}  // namespace
}  // namespace orvane::check

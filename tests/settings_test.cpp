// The environment settings: each variable's values, and defaults for
// anything unset or unknown.
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quorvel {
namespace {

using platform::ConsoleTarget;
using platform::Pacing;

// One row of the table: the variables that are set, then the settings they must parse to. `trace`
// stands last with a default, so that rows not concerned with it can leave it out.
struct SettingsCase {
  std::map<std::string, std::string> environment;
  ConsoleTarget console;
  Pacing pacing;
  bool sync;
  bool trace = false;
};

// Matching is exact: "OFF " with its capitals and trailing space gives the default Stdout, and
// "yes" does not turn sync on.
TEST(SettingsTest, EnvironmentValuesAndDefaults) {
  const SettingsCase cases[] = {
      {{}, ConsoleTarget::Stdout, Pacing::Fast, false},
      {{{"QUORVEL_CONSOLE", "stderr"}}, ConsoleTarget::Stderr, Pacing::Fast, false},
      {{{"QUORVEL_CONSOLE", "off"}}, ConsoleTarget::Off, Pacing::Fast, false},
      {{{"QUORVEL_CONSOLE", "stdout"}}, ConsoleTarget::Stdout, Pacing::Fast, false},
      {{{"QUORVEL_CONSOLE", "OFF "}}, ConsoleTarget::Stdout, Pacing::Fast, false},
      {{{"QUORVEL_PACING", "classic"}}, ConsoleTarget::Stdout, Pacing::Classic, false},
      {{{"QUORVEL_PACING", "slow"}}, ConsoleTarget::Stdout, Pacing::Fast, false},
      {{{"QUORVEL_SYNC", "1"}}, ConsoleTarget::Stdout, Pacing::Fast, true},
      {{{"QUORVEL_SYNC", "yes"}}, ConsoleTarget::Stdout, Pacing::Fast, false},
      {{{"QUORVEL_CONSOLE", "off"}, {"QUORVEL_PACING", "classic"}, {"QUORVEL_SYNC", "1"}},
       ConsoleTarget::Off,
       Pacing::Classic,
       true},
      {{{"QUORVEL_TRACE", "1"}}, ConsoleTarget::Stdout, Pacing::Fast, false, true},
      {{{"QUORVEL_TRACE", ""}}, ConsoleTarget::Stdout, Pacing::Fast, false, true},
  };
  for (const SettingsCase& c : cases) {
    // The lookup reads the row's map, so the result does not depend on the variables of the
    // process running the test. A name that is not in the row gives null, which stands for unset.
    const platform::Settings settings = platform::ParseSettings([&](const char* name) {
      auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    });
    // The rows share the four checks below, so the label tells which one failed, such as
    // `QUORVEL_PACING=slow `.
    std::string label;
    for (const auto& [name, value] : c.environment) label += name + "=" + value + " ";
    EXPECT_EQ(settings.console, c.console) << label;
    EXPECT_EQ(settings.pacing, c.pacing) << label;
    EXPECT_EQ(settings.sync, c.sync) << label;
    EXPECT_EQ(settings.trace, c.trace) << label;
  }
}

}  // namespace
}  // namespace quorvel

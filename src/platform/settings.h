// The settings a user may change, read from the environment once, when the
// library is loaded, and never again. This is the one place that reads them;
// the README lists them in one table.
//
//   QUORVEL_CONSOLE  stdout (default) | stderr | off   where the library's lines go
//   QUORVEL_PACING   fast (default) | classic           pauses of the store primitives
//   QUORVEL_SYNC     0 (default) | 1                    flush to the disk before success
//   QUORVEL_TRACE    unset (default) | set to anything  a debug build's tool shows the trace
//
// An unknown value keeps the default.
#ifndef QUORVEL_PLATFORM_SETTINGS_H_
#define QUORVEL_PLATFORM_SETTINGS_H_

#include <functional>
#include <string>

namespace quorvel {
namespace platform {

enum class ConsoleTarget { Stdout, Stderr, Off };
enum class Pacing { Fast, Classic };

struct Settings {
  ConsoleTarget console = ConsoleTarget::Stdout;
  Pacing pacing = Pacing::Fast;
  bool sync = false;
  // The tool of a debug build shows the library's trace lines, which it
  // otherwise keeps back so that they do not bury its own output.
  bool trace = false;
};

// Builds the settings from a lookup of environment variables (which returns
// null for an unset variable). Pure, so that tests can feed it a table.
Settings ParseSettings(const std::function<const char*(const char*)>& lookup);

// The settings in force, read from the process's environment at load.
const Settings& CurrentSettings();

// Replaces the settings in force (null restores those read at load). Tests
// call this before any queue is opened, as they install a platform.
void OverrideSettings(const Settings* settings);

}  // namespace platform
}  // namespace quorvel

#endif  // QUORVEL_PLATFORM_SETTINGS_H_

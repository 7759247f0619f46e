/*
 * Parses the environment once into a Settings value that then stays as it is, and lets a caller
 * put another object in its place through an atomic pointer. CurrentSettings looks at that pointer
 * first and falls back to the loaded value while it is null.
 */
#include "platform/settings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quorvel {
namespace platform {
namespace {

// A null value, which stands for an unset variable, matches nothing. The comparison is
// case-sensitive, so "OFF" keeps the default.
bool Is(const char* value, const char* expected) {
  return value != nullptr && std::strcmp(value, expected) == 0;
}

const Settings& LoadedSettings() {
  static const Settings loaded = ParseSettings([](const char* name) { return std::getenv(name); });
  return loaded;
}

// Reads the environment while the library loads, before any thread of the
// host can change it under a later first use.
[[maybe_unused]] const Settings& g_read_at_load = LoadedSettings();

std::atomic<const Settings*> g_override{nullptr};

}  // namespace

Settings ParseSettings(const std::function<const char*(const char*)>& lookup) {
  Settings settings;
  const char* console = lookup("QUORVEL_CONSOLE");
  if (Is(console, "stderr")) settings.console = ConsoleTarget::Stderr;
  if (Is(console, "off")) settings.console = ConsoleTarget::Off;
  if (Is(lookup("QUORVEL_PACING"), "classic")) settings.pacing = Pacing::Classic;
  if (Is(lookup("QUORVEL_SYNC"), "1")) settings.sync = true;
  settings.trace = lookup("QUORVEL_TRACE") != nullptr;
  return settings;
}

const Settings& CurrentSettings() {
  const Settings* overridden = g_override.load(std::memory_order_acquire);
  return overridden != nullptr ? *overridden : LoadedSettings();
}

// Only the pointer is kept, so the caller's object must outlive its time as the override.
void OverrideSettings(const Settings* settings) {
  g_override.store(settings, std::memory_order_release);
}

}  // namespace platform
}  // namespace quorvel

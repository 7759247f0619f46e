#include "platform/platform.h"

#include <atomic>

namespace quorvel {
namespace platform {
namespace {

std::atomic<Platform*> g_installed{nullptr};

}  // namespace

Platform& Current() {
  Platform* installed = g_installed.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : Default();
}

void Install(Platform* platform) { g_installed.store(platform, std::memory_order_release); }

}  // namespace platform
}  // namespace quorvel

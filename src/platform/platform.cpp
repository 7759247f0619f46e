/*
 * Keeps the process-wide choice of platform in one atomic pointer, and implements the flag, mutex
 * and condition variable behind pauses that can be cut short.
 */
#include "platform/platform.h"

#include <atomic>
#include <chrono>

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

void StopSignal::Raise() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    bRaised_ = true;
  }
  raised_.notify_all();
}

void StopSignal::Reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  bRaised_ = false;
}

bool StopSignal::WaitFor(int milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping and after each wake-up, so an earlier Raise returns
  // true at once; -5 milliseconds becomes 0, a plain look at the flag.
  return raised_.wait_for(lock, std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds),
                          [this] { return bRaised_; });
}

}  // namespace platform
}  // namespace quorvel

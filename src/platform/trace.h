// The debug trace channel. Debug builds send the library's trace texts to the
// platform's debug output; other builds compile them out entirely.
#ifndef QUORVEL_PLATFORM_TRACE_H_
#define QUORVEL_PLATFORM_TRACE_H_

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace quorvel {
namespace platform {

#ifdef NDEBUG
template <typename... Args>
inline void Trace(const char*, Args...) {}
#else
template <typename... Args>
inline void Trace(const char* format, Args... args) {
  char text[512];
  std::snprintf(text, sizeof text, format, args...);
  Current().DebugTrace(text);
}
inline void Trace(const char* text) { Current().DebugTrace(text); }
#endif

}  // namespace platform
}  // namespace quorvel

#endif  // QUORVEL_PLATFORM_TRACE_H_

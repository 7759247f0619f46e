// The library's console lines on Windows: to standard output, standard
// error or nowhere, as QUORVEL_CONSOLE says, in the active ANSI code page.
// Windows raises no signal for a pipe whose reader has gone: the write just
// fails, and the line is lost.
#include <cstdio>
#include <string>

#include "platform/settings.h"
#include "platform/win32/win32_backend.h"

namespace quorvel {
namespace platform {
namespace win32 {

void WriteConsoleLine(const std::string& text) {
  std::FILE* stream = nullptr;
  switch (CurrentSettings().console) {
    case ConsoleTarget::Off:
      return;
    case ConsoleTarget::Stderr:
      stream = stderr;
      break;
    case ConsoleTarget::Stdout:
    default:
      stream = stdout;
      break;
  }
  const std::string local = Utf8ToAnsi(text);
  std::fwrite(local.data(), 1, local.size(), stream);
  std::fflush(stream);
}

}  // namespace win32
}  // namespace platform
}  // namespace quorvel

// The console output of the POSIX backend; PosixPlatform::ConsoleWrite
// forwards here. See console_posix.cpp for why it never waits or raises
// SIGPIPE.
#ifndef QUORVEL_PLATFORM_POSIX_CONSOLE_POSIX_H_
#define QUORVEL_PLATFORM_POSIX_CONSOLE_POSIX_H_

#include <string>

namespace quorvel {
namespace platform {

// Writes `text` where the QUORVEL_CONSOLE setting says, as far as the
// descriptor takes it without waiting.
void WriteConsoleLine(const std::string& text);

}  // namespace platform
}  // namespace quorvel

#endif  // QUORVEL_PLATFORM_POSIX_CONSOLE_POSIX_H_

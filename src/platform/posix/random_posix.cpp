// Random bytes on POSIX: getrandom where the system has it, /dev/urandom
// otherwise.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "platform/random.h"
#if defined(__linux__)
#include <sys/random.h>
#endif

namespace quorvel {
namespace platform {

bool RandomBytes(void* buffer, std::size_t count) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
#if defined(__linux__)
  // getrandom returns at most 32 MiB per call and may be interrupted; a
  // queue id asks for 16 bytes, so the loop runs once in practice.
  while (done < count) {
    const ssize_t got = getrandom(bytes + done, count - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  if (done == count) return true;
#endif
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < count) {
    const ssize_t got = read(fd, bytes + done, count - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  close(fd);
  return done == count;
}

}  // namespace platform
}  // namespace quorvel

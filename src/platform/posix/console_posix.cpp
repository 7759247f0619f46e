// The library's console lines on POSIX.
//
// The lines go straight to the descriptor that QUORVEL_CONSOLE names, never
// through the program's stdio buffer, and they never hold the program up:
//
// - A descriptor that cannot take a line at once (a pipe that nobody reads,
//   full) gets nothing more from this call: the line is dropped rather than
//   waited for. The descriptor's own flags are left alone, since the program
//   and other processes share them.
// - A descriptor whose reader has gone would raise SIGPIPE, which ends a
//   program that has not thought about it. SIGPIPE is blocked for the
//   calling thread around the write and a SIGPIPE that the write left pending
//   is taken back, so nothing changes for the rest of the process.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "platform/posix/posix_backend.h"
#include "platform/settings.h"

namespace quorvel {
namespace platform {
namespace {

// A write of at most PIPE_BUF bytes to a pipe that poll() reports writable
// goes through whole without waiting.
constexpr std::size_t kChunk = 512;

bool WritableNow(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // A reader that has gone shows as an error; the write then fails with
  // EPIPE, which is handled below, and ends the attempt.
  return ready > 0 && (entry.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

// Writes what fits now; returns false once the descriptor is broken.
void WriteWithoutWaiting(int fd, const std::string& text, bool* broken) {
  std::size_t done = 0;
  while (done < text.size() && WritableNow(fd)) {
    const std::size_t count = text.size() - done < kChunk ? text.size() - done : kChunk;
    const ssize_t written = write(fd, text.data() + done, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      *broken = errno == EPIPE;
      return;
    }
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

namespace posix {

void WriteConsoleLine(const std::string& text) {
  int fd;
  switch (CurrentSettings().console) {
    case ConsoleTarget::Off:
      return;
    case ConsoleTarget::Stderr:
      fd = STDERR_FILENO;
      break;
    case ConsoleTarget::Stdout:
    default:
      fd = STDOUT_FILENO;
      break;
  }
  const int saved_errno = errno;

  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // A SIGPIPE that was pending before this write belongs to someone else and
  // stays pending.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);

  bool broken = false;
  WriteWithoutWaiting(fd, text, &broken);

  if (broken && !already_pending) {
    const timespec no_wait{0, 0};
    int taken;
    do {
      taken = sigtimedwait(&pipe_only, nullptr, &no_wait);
    } while (taken < 0 && errno == EINTR);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved_errno;
}

}  // namespace posix
}  // namespace platform
}  // namespace quorvel

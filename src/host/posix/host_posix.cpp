// Services of POSIX systems for the tool, the tests and the benchmarks.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/host.h"

extern char** environ;

namespace quorvel {
namespace host {
namespace {

// Exit codes of children already reaped, so that Wait can be asked again
// (as GetExitCodeProcess can) until the child's record is released.
struct Reaped {
  std::mutex mutex;
  std::map<pid_t, int> codes;
};

Reaped& TheReaped() {
  static Reaped* reaped = new Reaped;
  return *reaped;
}

// A killed child reports 128 plus the signal, as shells do.
int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1001;
}

// Reaps the child if it has ended. Returns its exit code, -1000 while it
// runs, -1001 on failure.
int Poll(pid_t pid) {
  Reaped& reaped = TheReaped();
  std::lock_guard<std::mutex> guard(reaped.mutex);
  auto known = reaped.codes.find(pid);
  if (known != reaped.codes.end()) return known->second;
  int status = 0;
  pid_t result;
  do {
    result = waitpid(pid, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return -1000;
  if (result < 0) return -1001;
  int code = ExitCode(status);
  reaped.codes[pid] = code;
  return code;
}

// Drops a reaped child's code; a new child may have been given its id.
void Forget(pid_t pid) {
  Reaped& reaped = TheReaped();
  std::lock_guard<std::mutex> guard(reaped.mutex);
  reaped.codes.erase(pid);
}

std::atomic<void (*)()> g_interrupt_handler{nullptr};
std::atomic<int> g_interrupt_signal{0};

extern "C" void OnSignal(int signal_number) {
  g_interrupt_signal.store(signal_number);
  void (*handler)() = g_interrupt_handler.load();
  if (handler != nullptr) handler();
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path) == 0 || errno == ENOENT ? 0 : -1;
}

std::string WithoutTrailingSlash(const std::string& path) {
  if (path.size() > 1 && path.back() == '/') return path.substr(0, path.size() - 1);
  return path;
}

}  // namespace

bool SetEnvironment(const std::string& name, const std::string& value) {
  if (value.empty()) return unsetenv(name.c_str()) == 0;
  return setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool MakeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return true;
  return errno == EEXIST && IsDirectory(path);
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool CanListFolder(const std::string& path) {
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) return false;
  closedir(folder);
  return true;
}

std::int64_t FileSize(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;
  return static_cast<std::int64_t>(info.st_size);
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

bool RemoveTree(const std::string& path) {
  std::string root = WithoutTrailingSlash(path);
  struct stat info;
  if (lstat(root.c_str(), &info) != 0) return errno == ENOENT;
  // Depth first, without following links out of the tree.
  return nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

std::string MakeTempDirectory(const std::string& prefix) {
  const char* base = getenv("TMPDIR");
  std::string folder = base != nullptr && *base != '\0' ? WithoutTrailingSlash(base) : "/tmp";
  std::string pattern = folder + "/" + prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return std::string();
  return std::string(buffer.data()) + "/";
}

std::string CurrentDirectory() {
  std::vector<char> buffer(256);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
  std::string folder = buffer.data();
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::string ExecutablePath() {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::string();
    if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

int ProcessId() { return static_cast<int>(getpid()); }

Child Spawn(const std::string& program, const std::vector<std::string>& args, bool quiet) {
  Redirect redirect;
  if (quiet) redirect.output = "/dev/null";
  return Spawn(program, args, redirect);
}

Child Spawn(const std::string& program, const std::vector<std::string>& args,
            const Redirect& redirect) {
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  // The environment: this process's own, with the redirect's entries in
  // place of those of the same name.
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    bool replaced = false;
    for (const std::string& extra : redirect.environment) {
      const std::string::size_type equals = extra.find('=');
      if (text.compare(0, equals + 1, extra, 0, equals + 1) == 0) replaced = true;
    }
    if (!replaced) envp.push_back(*entry);
  }
  std::vector<std::string> extras = redirect.environment;
  for (std::string& extra : extras) envp.push_back(&extra[0]);
  envp.push_back(nullptr);

  int pipe_ends[2] = {-1, -1};
  if (redirect.output_pipe && pipe2(pipe_ends, O_CLOEXEC) != 0) return Child{};
#ifdef F_SETPIPE_SZ
  // The smallest pipe the system offers, so that a test fills it soon.
  if (redirect.output_pipe) fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096);
#endif
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    if (pipe_ends[0] >= 0) {
      close(pipe_ends[0]);
      close(pipe_ends[1]);
    }
    return Child{};
  }
  if (redirect.output_pipe) {
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  }
  const int kWriteFlags = O_WRONLY | O_CREAT | O_TRUNC;
  if (!redirect.input.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, redirect.input.c_str(), O_RDONLY, 0);
  }
  if (!redirect.output.empty() && !redirect.output_pipe) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, redirect.output.c_str(), kWriteFlags,
                                     0644);
  }
  if (!redirect.error.empty()) {
    // One file for both streams is opened once, so that the two do not
    // overwrite each other's bytes.
    if (redirect.error == redirect.output) {
      posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, redirect.error.c_str(), kWriteFlags,
                                       0644);
    }
  }
  pid_t pid = 0;
  int result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Child child;
  if (pipe_ends[1] >= 0) close(pipe_ends[1]);
  if (result == 0) {
    child.id = static_cast<std::intptr_t>(pid);
    child.output_pipe = pipe_ends[0];
    Forget(pid);
  } else if (pipe_ends[0] >= 0) {
    close(pipe_ends[0]);
  }
  return child;
}

void Kill(const Child& child) {
  if (child.id > 0) kill(static_cast<pid_t>(child.id), SIGKILL);
}

int Wait(const Child& child, int milliseconds) {
  if (child.id <= 0) return -1001;
  pid_t pid = static_cast<pid_t>(child.id);
  std::int64_t deadline = NowNs() + static_cast<std::int64_t>(milliseconds) * 1000000;
  // Polling keeps this free of SIGCHLD handling, which belongs to the
  // program rather than to a library routine. The pause grows so that short
  // waits answer quickly and long ones cost little.
  int pause = 1;
  for (;;) {
    int code = Poll(pid);
    if (code != -1000) return code;
    if (milliseconds >= 0 && NowNs() >= deadline) return -1000;
    SleepMs(pause);
    if (pause < 10) ++pause;
  }
}

void ClosePipe(Child* child) {
  if (child == nullptr || child->output_pipe < 0) return;
  close(static_cast<int>(child->output_pipe));
  child->output_pipe = -1;
}

void Release(Child* child) {
  ClosePipe(child);
  if (child == nullptr || child->id <= 0) return;
  pid_t pid = static_cast<pid_t>(child->id);
  // Reap it if it has ended meanwhile, so that it leaves no zombie.
  Poll(pid);
  Forget(pid);
  child->id = 0;
}

void OnInterrupt(void (*handler)()) {
  g_interrupt_handler.store(handler);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART a read waiting for input returns EINTR, so that a
  // program reading standard input sees the interrupt; the store's own
  // system calls repeat what a signal interrupts.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

Interruption LastInterruption() {
  switch (g_interrupt_signal.load()) {
    case SIGINT:
      return Interruption::CtrlC;
    case SIGTERM:
      return Interruption::Terminate;
    default:
      return Interruption::None;
  }
}

int GuardStandardStreams() {
  signal(SIGPIPE, SIG_IGN);
  int closed = 0;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed |= 1 << fd;
    // open() takes the lowest free descriptor, which is this one, since
    // those below it are open by now.
    open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
  return closed;
}

void SetBinaryMode(std::FILE*) {}

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

void SleepMs(int milliseconds) {
  if (milliseconds <= 0) return;
  timespec rest{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

std::int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

long PeakRssKb() {
  // Linux keeps getrusage's peak across exec, so a spawned child would
  // report its parent's peak; the process's own high-water mark is in
  // /proc/self/status.
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    long peak = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "VmHWM: %ld kB", &peak) == 1) break;
    }
    std::fclose(status);
    if (peak >= 0) return peak;
  }
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
#ifdef __APPLE__
  return usage.ru_maxrss / 1024;  // bytes there, kilobytes elsewhere
#else
  return usage.ru_maxrss;
#endif
}

Library LoadSharedLibrary(const std::string& path) {
  return Library{reinterpret_cast<std::intptr_t>(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))};
}

void* LibrarySymbol(const Library& library, const char* name) {
  if (library.handle == 0) return nullptr;
  return dlsym(reinterpret_cast<void*>(library.handle), name);
}

void UnloadSharedLibrary(Library* library) {
  if (library->handle != 0) dlclose(reinterpret_cast<void*>(library->handle));
  library->handle = 0;
}

void EndProcess(int code) { std::exit(code); }

bool MakeFifo(const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }

bool MakeSymlink(const std::string& target, const std::string& link) {
  return symlink(target.c_str(), link.c_str()) == 0;
}

int RunHostShell(const std::string& folder, const std::string& commands) {
  const std::string line = "cd '" + folder + "' && " + commands;
  const int status = std::system(line.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int FileMode(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

int SetFileCreationMask(int mask) { return static_cast<int>(umask(static_cast<mode_t>(mask))); }

bool SetMode(const std::string& path, int mode) {
  return chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

int UserId() { return static_cast<int>(geteuid()); }

bool ChangeOwner(const std::string& path, int uid) {
  return lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1)) == 0;
}

bool BecomeUser(int uid) {
  const gid_t gid = static_cast<gid_t>(uid);
  return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(static_cast<uid_t>(uid)) == 0;
}

}  // namespace host
}  // namespace quorvel

// The Windows side of the host services that the tool, the tests and the
// benchmarks use: folders, child processes, Ctrl+C, clocks and memory.
#include <windows.h>
// psapi.h needs the types of windows.h first.
#include <psapi.h>
// _setmode and _O_BINARY, for standard streams that pass bytes unchanged.
#include <fcntl.h>
#include <io.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

namespace quorvel {
namespace host {
namespace {

HANDLE AsHandle(const Child& child) { return reinterpret_cast<HANDLE>(child.id); }

// A drive's root ("C:\\") keeps its separator: without it, "C:" would name
// the current folder of drive C.
std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/') &&
         path[path.size() - 2] != ':') {
    path.pop_back();
  }
  return path;
}

std::string WithTrailingSeparator(std::string path) {
  if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '\\';
  return path;
}

// Quotes one argument so that the child's C runtime splits it back out
// unchanged: backslashes are literal unless they precede a quote, so those
// before a quote (or before the closing quote) are doubled.
void AppendQuoted(const std::string& arg, std::string* line) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    *line += arg;
    return;
  }
  *line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line->append(backslashes * 2 + 1, '\\');
    } else {
      line->append(backslashes, '\\');
    }
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, '\\');
  *line += '"';
}

std::atomic<void (*)()> g_interrupt_handler{nullptr};
std::atomic<Interruption> g_interruption{Interruption::None};

BOOL WINAPI OnConsoleControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  // The first press goes to the handler; a later one, when the program has
  // not stopped yet, falls through to the system's default and ends it.
  void (*handler)() = g_interrupt_handler.exchange(nullptr);
  if (handler == nullptr) return FALSE;
  g_interruption.store(event == CTRL_CLOSE_EVENT ? Interruption::Terminate : Interruption::CtrlC);
  handler();
  return TRUE;
}

}  // namespace

bool SetEnvironment(const std::string& name, const std::string& value) {
  return ::SetEnvironmentVariableA(name.c_str(), value.empty() ? nullptr : value.c_str()) != 0;
}

bool MakeDirectory(const std::string& path) {
  const std::string folder = WithoutTrailingSeparator(path);
  return ::CreateDirectoryA(folder.c_str(), nullptr) != 0 || IsDirectory(folder);
}

bool IsDirectory(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  const std::string folder = WithoutTrailingSeparator(path);
  if (!::GetFileAttributesExA(folder.c_str(), GetFileExInfoStandard, &data)) return false;
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CanListFolder(const std::string& path) {
  // A readable folder always lists at least its "." entry.
  WIN32_FIND_DATAA entry;
  const HANDLE search = ::FindFirstFileA((WithoutTrailingSeparator(path) + "\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  return true;
}

std::int64_t FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return -1;
  return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool RemoveFile(const std::string& path) {
  if (::DeleteFileA(path.c_str())) return true;
  // A read-only file refuses deletion until its attribute is cleared.
  ::SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (::DeleteFileA(path.c_str())) return true;
  return ::GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES;
}

bool RemoveTree(const std::string& path) {
  const std::string folder = WithoutTrailingSeparator(path);
  if (!IsDirectory(folder)) return RemoveFile(folder);
  bool ok = true;
  WIN32_FIND_DATAA found;
  HANDLE search = ::FindFirstFileA((folder + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      const std::string child = folder + "\\" + name;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ok = RemoveTree(child) && ok;
      } else {
        ok = RemoveFile(child) && ok;
      }
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
  }
  return ::RemoveDirectoryA(folder.c_str()) != 0 && ok;
}

std::string MakeTempDirectory(const std::string& prefix) {
  char base[MAX_PATH + 1];
  const DWORD length = ::GetTempPathA(sizeof base, base);
  if (length == 0 || length >= sizeof base) return "";
  const std::string root = WithTrailingSeparator(std::string(base, length));
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = root + prefix + std::to_string(::GetCurrentProcessId()) + "-" +
                                  std::to_string(::GetTickCount()) + "-" +
                                  std::to_string(counter.fetch_add(1));
    if (::CreateDirectoryA(candidate.c_str(), nullptr)) return candidate + "\\";
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return "";
  }
  return "";
}

std::string CurrentDirectory() {
  const DWORD needed = ::GetCurrentDirectoryA(0, nullptr);
  if (needed == 0) return "";
  std::string path(needed, '\0');
  const DWORD length = ::GetCurrentDirectoryA(needed, &path[0]);
  if (length == 0 || length >= needed) return "";
  path.resize(length);
  return WithTrailingSeparator(path);
}

std::string ExecutablePath() {
  std::vector<char> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return "";
    if (length < buffer.size()) return std::string(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

int ProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

namespace {

// Starts `program` with the given standard handles, which must be
// inheritable. The handles are passed explicitly even when they are this
// process's own, so that the child's output reaches the same place (a pipe
// of the test runner, say) and not just a console that may not exist.
// The environment block of a child: this process's own variables, with the
// entries of `extras` ("NAME=value") in place of those of the same name.
std::string EnvironmentBlock(const std::vector<std::string>& extras) {
  std::string block;
  char* own = ::GetEnvironmentStringsA();
  for (const char* entry = own; entry != nullptr && *entry != '\0';) {
    const std::string text(entry);
    entry += text.size() + 1;
    bool replaced = false;
    for (const std::string& extra : extras) {
      const std::string::size_type equals = extra.find('=');
      if (_strnicmp(text.c_str(), extra.c_str(), equals + 1) == 0) replaced = true;
    }
    if (!replaced) block += text + '\0';
  }
  if (own != nullptr) ::FreeEnvironmentStringsA(own);
  for (const std::string& extra : extras) block += extra + '\0';
  block += '\0';
  return block;
}

Child StartProcess(const std::string& program, const std::vector<std::string>& args, HANDLE input,
                   HANDLE output, HANDLE error, const std::vector<std::string>& environment = {}) {
  std::string line;
  AppendQuoted(program, &line);
  for (const std::string& arg : args) {
    line += ' ';
    AppendQuoted(arg, &line);
  }
  STARTUPINFOA startup;
  ::ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process;
  ::ZeroMemory(&process, sizeof process);
  Child child;
  std::string block;
  if (!environment.empty()) block = EnvironmentBlock(environment);
  if (!::CreateProcessA(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0,
                        block.empty() ? nullptr : &block[0], nullptr, &startup, &process)) {
    return child;
  }
  ::CloseHandle(process.hThread);
  child.id = reinterpret_cast<std::intptr_t>(process.hProcess);
  return child;
}

// Opens a file for a child's standard stream; the handle is inheritable.
HANDLE OpenStream(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Child Spawn(const std::string& program, const std::vector<std::string>& args, bool quiet) {
  HANDLE null_output = INVALID_HANDLE_VALUE;
  if (quiet) {
    null_output = OpenStream("NUL", GENERIC_WRITE, OPEN_EXISTING);
    if (null_output == INVALID_HANDLE_VALUE) return Child{};
  }
  Child child = StartProcess(program, args, ::GetStdHandle(STD_INPUT_HANDLE),
                             quiet ? null_output : ::GetStdHandle(STD_OUTPUT_HANDLE),
                             ::GetStdHandle(STD_ERROR_HANDLE));
  if (null_output != INVALID_HANDLE_VALUE) ::CloseHandle(null_output);
  return child;
}

Child Spawn(const std::string& program, const std::vector<std::string>& args,
            const Redirect& redirect) {
  std::vector<HANDLE> opened;
  bool failed = false;
  auto stream = [&](const std::string& path, DWORD access, DWORD disposition, DWORD standard) {
    if (path.empty()) return ::GetStdHandle(standard);
    // After one failure nothing more is opened, so that a start that fails
    // leaves the output files as they were.
    if (failed) return INVALID_HANDLE_VALUE;
    HANDLE file = OpenStream(path, access, disposition);
    if (file == INVALID_HANDLE_VALUE) {
      failed = true;
    } else {
      opened.push_back(file);
    }
    return file;
  };
  HANDLE input = stream(redirect.input, GENERIC_READ, OPEN_EXISTING, STD_INPUT_HANDLE);
  HANDLE output = INVALID_HANDLE_VALUE;
  HANDLE pipe_read = INVALID_HANDLE_VALUE;
  if (redirect.output_pipe) {
    // Only the writing end is inherited; the reading end stays here.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // A small pipe, so that a test fills it soon.
    if (!::CreatePipe(&pipe_read, &output, &inheritable, 4096)) {
      failed = true;
    } else {
      ::SetHandleInformation(pipe_read, HANDLE_FLAG_INHERIT, 0);
      opened.push_back(output);
    }
  } else {
    output = stream(redirect.output, GENERIC_WRITE, CREATE_ALWAYS, STD_OUTPUT_HANDLE);
  }
  // One file for both streams is opened once, so that the two do not
  // overwrite each other's bytes.
  HANDLE error = !redirect.error.empty() && redirect.error == redirect.output
                     ? output
                     : stream(redirect.error, GENERIC_WRITE, CREATE_ALWAYS, STD_ERROR_HANDLE);
  // A stream that cannot be redirected fails the start, as on POSIX.
  Child child;
  if (!failed) child = StartProcess(program, args, input, output, error, redirect.environment);
  for (HANDLE file : opened) ::CloseHandle(file);
  if (pipe_read != INVALID_HANDLE_VALUE) {
    if (child.id != 0) {
      child.output_pipe = reinterpret_cast<std::intptr_t>(pipe_read);
    } else {
      ::CloseHandle(pipe_read);
    }
  }
  return child;
}

// The exit code a killed child reports, as a shell reports SIGKILL.
void Kill(const Child& child) {
  if (child.id != 0) ::TerminateProcess(AsHandle(child), 137);
}

int Wait(const Child& child, int milliseconds) {
  if (child.id == 0) return -1001;
  const DWORD timeout = milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds);
  switch (::WaitForSingleObject(AsHandle(child), timeout)) {
    case WAIT_OBJECT_0: {
      DWORD code = 0;
      if (!::GetExitCodeProcess(AsHandle(child), &code)) return -1001;
      return static_cast<int>(code);
    }
    case WAIT_TIMEOUT:
      return -1000;
    default:
      return -1001;
  }
}

void ClosePipe(Child* child) {
  if (child == nullptr || child->output_pipe == -1) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(child->output_pipe));
  child->output_pipe = -1;
}

void Release(Child* child) {
  ClosePipe(child);
  if (child->id != 0) ::CloseHandle(AsHandle(*child));
  child->id = 0;
}

void OnInterrupt(void (*handler)()) {
  g_interrupt_handler.store(handler);
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

Interruption LastInterruption() { return g_interruption.load(); }

int GuardStandardStreams() {
  // Windows has no SIGPIPE: a write to a pipe whose reader has gone fails.
  // The store's files are opened as system handles, never as the C
  // runtime's descriptors, so a closed standard stream is only reported.
  int closed = 0;
  const DWORD kinds[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    HANDLE handle = ::GetStdHandle(kinds[i]);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) closed |= 1 << i;
  }
  return closed;
}

void SetBinaryMode(std::FILE* stream) { ::_setmode(::_fileno(stream), _O_BINARY); }

bool IsTerminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

void SleepMs(int milliseconds) { ::Sleep(milliseconds < 0 ? 0 : static_cast<DWORD>(milliseconds)); }

std::int64_t NowNs() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER value;
    ::QueryPerformanceFrequency(&value);
    return static_cast<std::int64_t>(value.QuadPart);
  }();
  LARGE_INTEGER counter;
  ::QueryPerformanceCounter(&counter);
  // Split to keep the product within 64 bits for long uptimes.
  const std::int64_t ticks = counter.QuadPart;
  return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

long PeakRssKb() {
  PROCESS_MEMORY_COUNTERS counters;
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.PeakWorkingSetSize / 1024);
}

Library LoadSharedLibrary(const std::string& path) {
  return Library{reinterpret_cast<std::intptr_t>(::LoadLibraryA(path.c_str()))};
}

void* LibrarySymbol(const Library& library, const char* name) {
  if (library.handle == 0) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(library.handle), name));
}

void UnloadSharedLibrary(Library* library) {
  if (library->handle != 0) ::FreeLibrary(reinterpret_cast<HMODULE>(library->handle));
  library->handle = 0;
}

void EndProcess(int code) { ::ExitProcess(static_cast<UINT>(code)); }

bool MakeFifo(const std::string&) { return false; }
bool MakeSymlink(const std::string&, const std::string&) { return false; }

namespace {

// The Linux path of a file under wine, through an export of wine's kernel32
// that Windows itself does not have; empty elsewhere.
std::string UnixPathOf(const std::string& path) {
  using UnixFileName = char*(WINAPI*)(LPCWSTR);
  const HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
  const auto unix_file_name = kernel == nullptr
                                  ? nullptr
                                  : reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(
                                        ::GetProcAddress(kernel, "wine_get_unix_file_name")));
  if (unix_file_name == nullptr) return "";
  const int size = static_cast<int>(path.size());
  const int length = ::MultiByteToWideChar(CP_ACP, 0, path.data(), size, nullptr, 0);
  if (length <= 0) return "";
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, path.data(), size, &wide[0], length);
  char* unix_path = unix_file_name(wide.c_str());
  if (unix_path == nullptr) return "";
  const std::string found = unix_path;
  ::HeapFree(::GetProcessHeap(), 0, unix_path);
  return found;
}

}  // namespace

// Wine starts a Linux program named by its Linux path as it starts any
// other, but hands back no handle to wait on: the shell leaves its exit
// code in a file of a folder of its own, which this waits for.
int RunHostShell(const std::string& folder, const std::string& commands) {
  const std::string where = UnixPathOf(folder);
  if (where.empty()) return -1;
  const std::string box = MakeTempDirectory("quorvel-shell-");
  const std::string box_unix = box.empty() ? "" : UnixPathOf(box);
  if (box_unix.empty()) {
    if (!box.empty()) RemoveTree(box);
    return -1;
  }
  const std::string script = "cd '" + where + "' && { " + commands + "; }; echo $? > '" + box_unix +
                             "/code.tmp' && mv '" + box_unix + "/code.tmp' '" + box_unix + "/code'";
  Child shell = Spawn("/bin/sh", {"-c", script});
  Release(&shell);
  int code = -1;
  for (int waited = 0; waited < 60000; waited += 10) {
    if (FileSize(box + "code") > 0) {
      FILE* file = std::fopen((box + "code").c_str(), "rb");
      if (file != nullptr) {
        if (std::fscanf(file, "%d", &code) != 1) code = -1;
        std::fclose(file);
      }
      break;
    }
    ::Sleep(10);
  }
  RemoveTree(box);
  return code;
}
int FileMode(const std::string&) { return -1; }
int SetFileCreationMask(int) { return -1; }
bool SetMode(const std::string&, int) { return false; }
int UserId() { return -1; }
bool ChangeOwner(const std::string&, int) { return false; }
bool BecomeUser(int) { return false; }

}  // namespace host
}  // namespace quorvel

// Services of the operating system that the command-line tool, the tests and
// the benchmarks need beside the queue itself: folders, file sizes, child
// processes and Ctrl+C. The library proper never uses these.
#ifndef QUORVEL_HOST_HOST_H_
#define QUORVEL_HOST_HOST_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quorvel {
namespace host {

// Creates one folder; true when it exists afterwards.
bool MakeDirectory(const std::string& path);
bool IsDirectory(const std::string& path);
// Whether this process may list the folder's entries.
bool CanListFolder(const std::string& path);
// Size in bytes of a file, or -1 when it cannot be read.
std::int64_t FileSize(const std::string& path);
// Removes a file; true when it is gone afterwards.
bool RemoveFile(const std::string& path);
// Removes a folder and everything in it.
bool RemoveTree(const std::string& path);
// A new, empty folder under the system's temporary folder, with a trailing
// separator; empty on failure.
std::string MakeTempDirectory(const std::string& prefix);
std::string CurrentDirectory();  // with a trailing separator
std::string ExecutablePath();    // of the running program
int ProcessId();
// Sets (or, with an empty value, removes) a variable of this process's
// environment, which the children it starts afterwards inherit; false when
// the system refuses. The library reads its own settings once at load, so
// this only ever reaches children.
bool SetEnvironment(const std::string& name, const std::string& value);

// A child process running `program` with `args`. Standard streams are
// inherited unless `quiet`, which sends its standard output nowhere.
struct Child {
  std::intptr_t id = 0;  // 0 when not started
  // The reading end of the child's output pipe (Redirect::output_pipe),
  // kept open by this process; -1 when there is none.
  std::intptr_t output_pipe = -1;
};
Child Spawn(const std::string& program, const std::vector<std::string>& args, bool quiet = false);
// Where a child's standard streams go. An empty path leaves the stream
// inherited; `input` is opened for reading, `output` and `error` are created
// anew (the same path for both writes them into one file).
// `environment` holds "NAME=value" entries that the child gets in addition
// to (or instead of) this process's own. With `output_pipe`, standard output
// goes into a pipe (as small as the system allows) whose reading end this
// process keeps and never reads: a pipe that fills up, until ClosePipe
// closes it (then the child's writes find a pipe without reader).
struct Redirect {
  std::string input;
  std::string output;
  std::string error;
  std::vector<std::string> environment;
  bool output_pipe = false;
};
Child Spawn(const std::string& program, const std::vector<std::string>& args,
            const Redirect& redirect);
// Ends the child at once, as an uncatchable kill (SIGKILL, TerminateProcess).
void Kill(const Child& child);
// Waits up to `milliseconds` (negative: without limit). Returns the exit code,
// -1000 on time-out, -1001 on failure. A killed child reports a nonzero code.
int Wait(const Child& child, int milliseconds);
// Releases what the child's record holds (after Wait or Kill and Wait),
// the reading end of its output pipe included.
void Release(Child* child);
// Closes the reading end of the child's output pipe, if it has one.
void ClosePipe(Child* child);

// Calls `handler` once when the user presses Ctrl+C (SIGINT, console control
// events) or the process is asked to end (SIGTERM, the console closing). The
// handler runs on a thread of the system's choosing and must only set a
// flag. A read of standard input that is waiting returns (with an error),
// so that a program reading its input can stop.
void OnInterrupt(void (*handler)());
// What called the interrupt handler last: Ctrl+C (SIGINT, Ctrl+C and
// Ctrl+Break) or a request to end (SIGTERM, the console window closing).
enum class Interruption { None, CtrlC, Terminate };
Interruption LastInterruption();

// Prepares the standard streams of a command-line program. A write to a
// pipe whose reader has gone fails with an error instead of ending the
// process (SIGPIPE is ignored), and a standard stream that the parent left
// closed gets the null device in its place, so that no file the program
// opens later lands on it and receives what was meant for that stream.
// Returns which streams were closed: 1 standard input, 2 standard output,
// 4 standard error.
int GuardStandardStreams();

// Makes `stream` (stdin or stdout) pass bytes unchanged. Windows translates
// line ends on its standard streams unless told otherwise; elsewhere there
// is nothing to do.
void SetBinaryMode(std::FILE* stream);

// Whether `stream` (stdin, stdout or stderr) is a terminal, where a line
// redrawn in place with a carriage return makes sense.
bool IsTerminal(std::FILE* stream);

// Sleep without the queue's platform seam (for tools and tests).
void SleepMs(int milliseconds);
// A monotonic clock in nanoseconds.
std::int64_t NowNs();
// Peak resident set size of this process in kilobytes, or -1 when unknown.
long PeakRssKb();

// A shared library loaded at run time, as a host program that loads the
// queue's library itself does (dlopen, LoadLibrary).
struct Library {
  std::intptr_t handle = 0;  // 0 when not loaded
};
Library LoadSharedLibrary(const std::string& path);
// The address of an exported function, or null.
void* LibrarySymbol(const Library& library, const char* name);
// Drops the reference that LoadSharedLibrary took (dlclose, FreeLibrary).
void UnloadSharedLibrary(Library* library);
// Ends the process the way the system's own call does, without returning
// from main: ExitProcess on Windows (the program's own static objects are
// not destroyed, the libraries are told of the exit), exit() elsewhere.
[[noreturn]] void EndProcess(int code);

// Special files and permissions, for tests of what the library refuses.
// Each returns false where the system has no such thing (Windows).
bool MakeFifo(const std::string& path);
bool MakeSymlink(const std::string& target, const std::string& link);
// Runs `commands` with the shell of the system the files live on (/bin/sh),
// in `folder`, and returns its exit code: on POSIX the system's own shell;
// under wine the Linux side's, which wine starts as a program of its host,
// in the folder's Linux path. -1 where there is no such shell (Windows
// itself) or it did not end within a minute. For tests that change the
// files as a program outside the queue's system would: links, copies,
// renames.
int RunHostShell(const std::string& folder, const std::string& commands);
// The permission bits of a file (not followed if it is a link), or -1.
int FileMode(const std::string& path);
// Sets the process's file creation mask and returns the previous one; -1
// where there is none.
int SetFileCreationMask(int mask);
// Sets the permission bits of a file; false where there are none.
bool SetMode(const std::string& path, int mode);
// Users, for tests of a second local user. UserId is the effective user id
// (-1 on Windows); ChangeOwner gives a file to another user (root only);
// BecomeUser makes the whole process run as another user and group for good
// (root only, for a helper process).
int UserId();
bool ChangeOwner(const std::string& path, int uid);
bool BecomeUser(int uid);

}  // namespace host
}  // namespace quorvel

#endif  // QUORVEL_HOST_HOST_H_

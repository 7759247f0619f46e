// What every command of the quorvel tool shares: exit codes, argument
// parsing, queue-directory checks, the printing of message bodies, and the
// handling of the library's own diagnostic lines.
#ifndef QUORVEL_TOOLS_QUORVEL_COMMON_H_
#define QUORVEL_TOOLS_QUORVEL_COMMON_H_

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {
namespace tool {

// Conventional exit codes. `check` uses kFailure for "damage found".
constexpr int kOk = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

// The arguments of one command: options (with or without a value) and the
// positional words, in order. "--" ends the options; the words after it are
// positional even when they begin with a dash.
class Args {
 public:
  // `with_value` and `flags` name the options the command knows, e.g.
  // {"--count"} and {"--peek"}. Returns false (after saying why on standard
  // error) when an option is unknown or lacks its value.
  bool Parse(const std::string& command, const std::vector<std::string>& words,
             const std::vector<std::string>& with_value, const std::vector<std::string>& flags);

  bool Has(const std::string& option) const;
  // The option's value, or `fallback` when it was not given.
  std::string Value(const std::string& option, const std::string& fallback = "") const;
  // Every value given for the option, in order.
  std::vector<std::string> Values(const std::string& option) const;
  const std::vector<std::string>& positional() const { return positional_; }
  bool help() const { return help_; }

 private:
  std::vector<std::pair<std::string, std::string>> options_;
  std::vector<std::string> positional_;
  bool help_ = false;
};

// Reports a usage problem: the message, then where to find the usage.
int UsageError(const std::string& command, const std::string& message);
// Reports a failure: what went wrong and, when known, what to do about it.
int Failure(const std::string& message, const std::string& fix = "");

// A whole decimal number in [minimum, maximum], or false.
bool ParseCount(const std::string& text, long minimum, long maximum, long* value);

// A span of time such as "90", "1.5", "30s", "15m", "12h", "7d" or "2w" (no
// unit: seconds) in milliseconds, at least `minimum_ms`; false for anything
// else, a negative span included.
bool ParseDuration(const std::string& text, std::int64_t minimum_ms, std::int64_t* ms);
// A size such as "4096", "64K", "500M", "2G" or "1T" (powers of 1024, an
// optional B after the letter; no unit: bytes); false for anything else.
bool ParseSize(const std::string& text, std::int64_t* bytes);

// The queue directory as the library wants it: with the trailing separator
// appended when the user left it off (the library joins names verbatim).
std::string QueueDirArgument(const std::string& text);
// The last component of a directory path, without separators.
std::string LastComponent(const std::string& dir);
bool IsAbsolutePath(const std::string& path);
// `path` made absolute against the current directory.
std::string AbsolutePath(const std::string& path);

// Whether `dir` (with its trailing separator) is ready for the library: it
// exists, holds Attachment and Archive, and its last component is long
// enough. When not, `problem` and `fix` say what is wrong and what to do.
bool CheckQueueDir(const std::string& dir, std::string* problem, std::string* fix);
// Makes `dir` and each missing parent in turn, as "mkdir -p" would.
bool MakeDirectories(const std::string& dir);
// The same check, reporting a problem the way every command does.
bool RequireQueueDir(const std::string& dir);

// The length of the valid, shortest-form UTF-8 sequence that starts at `i`
// (1 for ASCII), with its code point in `*code`; 0 when the bytes there are
// not one (no surrogates, nothing beyond U+10FFFF).
std::size_t Utf8CharAt(const std::string& text, std::size_t i, std::uint32_t* code);
// Message bodies for a terminal: line breaks, tabs, backslashes and bytes
// that are not printable (control bytes, broken UTF-8) become escapes such as
// \n, \t, \\ and \x07; valid UTF-8 text stays as it is.
std::string EscapeBody(const std::string& body);
// `text` as a JSON string, quotes included: quotes, backslashes and control
// bytes escaped, other bytes as they are.
std::string JsonString(const std::string& text);
// The attachment field of a record without its padding blanks.
std::string TrimAttachName(const std::string& field);

// What the library prints to standard output (its opening banner, rollover
// lines) would land in the middle of the tool's own output. The tool
// installs a platform that forwards everything to the system's but keeps
// those lines: by default it holds them and shows them on standard error
// only when a command fails; in pass-through mode (the demo's child
// processes, whose standard output is a log file) it writes them at once.
enum class LibraryOutput { Hold, PassThrough };
void InstallLibraryOutput(LibraryOutput mode);
// Writes the held lines to standard error, prefixed, and forgets them.
void ShowHeldLibraryOutput();

// Guards the standard streams (see host::GuardStandardStreams) the first
// time it is called, which main does before anything else, and returns which
// of them the tool was started with closed (2: standard output).
int ClosedStandardStreams();

// The library's reason for the calling thread's last failed call
// (QueueLastError), and its code in `*code` when given; "" when there is none.
std::string LibraryReason(int* code = nullptr);
// Failure (below) for a call of the library that returned -1: the message,
// then the library's reason, then the fix, then what the library printed
// (without its opening banner, which says nothing about the failure).
int LibraryFailure(const std::string& message, const std::string& fix = std::string());

// A dash-free, one-line description of a Dequeue/Enqueue/OpenQueue result.
std::string ResultText(int code);

// Reads a whole file; false when it cannot be opened.
bool ReadWholeFile(const std::string& path, std::string* bytes);
// Replaces a file's content; false on failure.
bool WriteWholeFile(const std::string& path, const std::string& bytes);

}  // namespace tool
}  // namespace quorvel

#endif  // QUORVEL_TOOLS_QUORVEL_COMMON_H_

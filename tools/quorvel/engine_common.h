// What forward and collect share beside the engine bridge: the checks of
// their arguments, the headers that carry an attachment, and the line that
// says what the engine is doing.
#ifndef QUORVEL_TOOLS_QUORVEL_ENGINE_COMMON_H_
#define QUORVEL_TOOLS_QUORVEL_ENGINE_COMMON_H_

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {
namespace tool {

class Args;

// The headers of a forwarded message. A message with an attachment names it
// (percent-encoded) and gives its size; its bytes follow the body in the
// same message when both fit the engine's payload limit (chunks 0), or go
// ahead of it as a series of chunk messages, each with its offset.
extern const char kAttachmentHeader[];        // the attachment's name
extern const char kAttachmentSizeHeader[];    // its size in bytes
extern const char kAttachmentChunksHeader[];  // on the message itself: how many chunks went ahead
extern const char kAttachmentOffsetHeader[];  // on a chunk: where its bytes go
extern const char kBodyLengthHeader[];        // the body's length, when bytes follow it

// The server list of --to/--from: comma-separated nats://host:port URLs (a
// bare host:port gets nats://). False, with the reason, for an empty entry
// or another scheme.
bool ParseServerList(const std::string& text, std::vector<std::string>* urls, std::string* problem);
// A stream or durable name the engine accepts and that is safe in a file
// name: letters, digits, '-' and '_', 1 to 64 of them.
bool IsPlainName(const std::string& name);
// A subject: tokens of printable ASCII without blanks, separated by dots.
bool IsSubject(const std::string& subject);
// Whether the stream subject `pattern` (with * and > wildcards) takes
// `subject`.
bool SubjectMatches(const std::string& pattern, const std::string& subject);

// What forward and collect are both given: one queue directory, the
// engine's servers under `servers_option` (--to or --from) and --stream.
struct EngineArguments {
  std::string dir;
  std::vector<std::string> urls;
  std::string stream;
};
// Checks and reads them: true, or false after the usage error was printed.
bool ReadEngineArguments(const std::string& command, const Args& args,
                         const std::string& servers_option, EngineArguments* read);

// The attachment's name for a header (bytes outside printable ASCII, and
// '%', as %HH) and back; false for text that is not such an encoding.
std::string EncodeName(const std::string& name);
bool DecodeName(const std::string& text, std::string* name);
// Whether `name` may become a file in the Attachment folder: 1 to 54 bytes,
// no separator, no control byte, no blank at either end, not "." or "..".
bool IsSafeAttachmentName(const std::string& name);

// A decimal number of the headers; false for anything else.
bool ParseHeaderNumber(const std::string& text, std::uint64_t* value);

// Says on standard error when the engine stops answering and when it
// answers again, once each, and how long it was away.
class OutageReport {
 public:
  explicit OutageReport(std::string command) : command_(std::move(command)) {}
  void Failed(const std::string& why);
  void Answered();
  bool away() const { return since_ns_ != 0; }

 private:
  std::string command_;
  std::int64_t since_ns_ = 0;
};

// The tool's progress line on a terminal, at most four times a second.
class EngineProgress {
 public:
  EngineProgress();
  void Show(const std::string& text);
  void Finish();

 private:
  bool terminal_;
  bool shown_ = false;
  std::int64_t last_ns_ = 0;
};

}  // namespace tool
}  // namespace quorvel

#endif  // QUORVEL_TOOLS_QUORVEL_ENGINE_COMMON_H_

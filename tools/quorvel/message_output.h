// How the commands that hand out messages (receive, replay) write them: one
// line per message, escaped or raw, NUL-separated, one JSON object per
// message, or a file per body in a folder. One place, so that a script
// reading `replay` reads what it reads from `receive`.
#ifndef QUORVEL_TOOLS_QUORVEL_MESSAGE_OUTPUT_H_
#define QUORVEL_TOOLS_QUORVEL_MESSAGE_OUTPUT_H_

#include <cstdint>
#include <string>

#include "common.h"

namespace quorvel {
namespace tool {

// A message on its way out.
struct OutgoingMessage {
  std::string body;
  std::string attach_field;  // the name field as the store holds it; empty without one
  std::string file_set;      // empty when not known
  std::int64_t offset = -1;  // where its record begins; -1 when not known
};

// The output options that receive and replay share.
struct OutputOptions {
  bool raw = false;          // bodies' bytes unchanged
  bool nul = false;          // NUL after each body instead of a line break
  bool json = false;         // one JSON object per line
  bool attachments = false;  // the attachment's name and copy beside each body
  std::string out_dir;       // a file per body here, when not empty
};

// Reads the options above from parsed arguments; a usage error (already
// reported) gives false and sets `exit_code`.
bool ParseOutputOptions(const std::string& command, const Args& args, OutputOptions* options,
                        int* exit_code);
// The options above, for Args::Parse: --out-dir takes a value; --raw, -0,
// --json and --attachments are flags.

// Writes messages to standard output (and the out-dir) as the options say.
class MessageWriter {
 public:
  // `attachment_dir` is the Attachment folder the copies are in.
  MessageWriter(const OutputOptions& options, const std::string& attachment_dir);

  // Makes the out-dir and finds its first free number; false with `error`.
  bool Prepare(std::string* error);
  // Writes one message and flushes it. False when it did not reach its
  // place whole, with `error` saying why; a file already made for it is
  // taken back, so the message can stay where it came from.
  bool Write(const OutgoingMessage& message, std::string* error);

 private:
  std::string Line(const OutgoingMessage& message, const std::string& file) const;

  OutputOptions options_;
  std::string attachment_dir_;
  long next_file_ = 1;
};

// Writes `bytes` to standard output and flushes them; false with `error`
// when they did not all get there.
bool WriteOut(const std::string& bytes, std::string* error);

// Whether `text` is valid UTF-8 (shortest forms, no surrogates).
bool IsUtf8(const std::string& text);
// `bytes` in base64 with padding.
std::string Base64(const std::string& bytes);

}  // namespace tool
}  // namespace quorvel

#endif  // QUORVEL_TOOLS_QUORVEL_MESSAGE_OUTPUT_H_

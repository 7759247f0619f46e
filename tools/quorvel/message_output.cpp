/*
 * Turns messages into bytes on standard output, and into one file per body when a folder is given.
 * ParseOutputOptions settles which formats may be combined, and the writer relies on that instead
 * of checking again. Prepare has to run before the first Write, since it sets the stream's mode
 * and the starting file number. Each Write stores the body file if one is wanted, has Line format
 * the message, and passes the result to WriteOut, which flushes it before success is reported.
 */
#include "message_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/host.h"
#include "platform/platform.h"

namespace quorvel {
namespace tool {
namespace {

// The text of the C library's last error, or a general word when it set none.
std::string ErrorText(int error) {
  return error != 0 ? std::strerror(error) : std::string("write error");
}

}  // namespace

bool ParseOutputOptions(const std::string& command, const Args& args, OutputOptions* options,
                        int* exit_code) {
  options->nul = args.Has("-0");
  // -0 implies raw: a NUL can only separate bodies that go out unescaped.
  options->raw = args.Has("--raw") || options->nul;
  options->json = args.Has("--json");
  options->attachments = args.Has("--attachments");
  const bool to_files = args.Has("--out-dir");
  // By the time a combination is refused the flags in `options` are already filled in, so a caller
  // must not use them after false.
  auto refuse = [&](const std::string& text) {
    *exit_code = UsageError(command, text);
    return false;
  };
  if (to_files && args.Value("--out-dir").empty()) return refuse("--out-dir needs a folder");
  if (to_files && (options->nul || args.Has("--raw"))) {
    return refuse("--out-dir writes bodies unchanged; -0 and --raw do not apply");
  }
  if (options->json && (to_files || options->raw)) {
    return refuse(
        "--json gives each body inside its JSON object; --out-dir, -0 and --raw do "
        "not apply");
  }
  if (options->nul && options->attachments) {
    return refuse("--attachments would add text to the NUL-separated bodies");
  }
  if (to_files) options->out_dir = QueueDirArgument(args.Value("--out-dir"));
  return true;
}

MessageWriter::MessageWriter(const OutputOptions& options, const std::string& attachment_dir)
    : options_(options), attachment_dir_(attachment_dir) {}

bool MessageWriter::Prepare(std::string* error) {
  // Raw bodies go out byte for byte, line ends included.
  if (options_.raw) host::SetBinaryMode(stdout);
  if (options_.out_dir.empty()) return true;
  if (!host::IsDirectory(options_.out_dir) && !MakeDirectories(options_.out_dir)) {
    *error = "cannot make the folder " + options_.out_dir;
    return false;
  }
  for (const std::string& name : platform::Current().FindFiles(options_.out_dir + "*")) {
    long number = 0;
    // Only names of exactly nine digits count: 000000041 moves the next number to 42, while a
    // leftover 000000041.part is passed over and its number can be used again.
    if (name.size() == 9 && ParseCount(name, 0, 999999999, &number) && number >= next_file_) {
      next_file_ = number + 1;
    }
  }
  return true;
}

std::string MessageWriter::Line(const OutgoingMessage& message, const std::string& file) const {
  const std::string name = TrimAttachName(message.attach_field);
  if (options_.json) {
    // JSON strings carry text, so a body that is not valid UTF-8 goes out as base64. "length"
    // still counts the body's own bytes, not the encoded ones.
    const bool text = IsUtf8(message.body);
    std::string out =
        "{\"file_set\": " + (message.file_set.empty() ? "null" : JsonString(message.file_set)) +
        ", \"offset\": " + (message.offset < 0 ? "null" : std::to_string(message.offset)) +
        ", \"length\": " + std::to_string(message.body.size()) +
        ", \"encoding\": " + (text ? "\"text\"" : "\"base64\"") +
        ", \"body\": " + JsonString(text ? message.body : Base64(message.body)) +
        ", \"attachment\": " + (name.empty() ? "null" : JsonString(name)) +
        ", \"attachment_path\": " + (name.empty() ? "null" : JsonString(attachment_dir_ + name)) +
        "}\n";
    return out;
  }
  std::string tag;
  if (options_.attachments && !name.empty()) {
    tag = "\t[attachment " + name + ": " + attachment_dir_ + name + "]";
  }
  if (!file.empty()) return file + tag + "\n";
  // The tag is dropped here; ParseOutputOptions refuses --attachments with -0, so nothing is lost.
  if (options_.nul) return message.body + '\0';
  return (options_.raw ? message.body : EscapeBody(message.body)) + tag + "\n";
}

bool MessageWriter::Write(const OutgoingMessage& message, std::string* error) {
  if (options_.nul && message.body.find('\0') != std::string::npos) {
    *error = "holds a NUL byte, which -0 cannot separate";
    return false;
  }
  std::string file;
  if (!options_.out_dir.empty()) {
    // Through a temporary name, so that a file with a final name always
    // holds a whole body.
    char name[16];
    std::snprintf(name, sizeof name, "%09ld", next_file_);
    file = options_.out_dir + name;
    const std::string partial = file + ".part";
    // Cleared so that the message below cannot report an error left by an earlier call.
    errno = 0;
    std::FILE* out = std::fopen(partial.c_str(), "wb");
    bool written = out != nullptr;
    if (out != nullptr) {
      written =
          std::fwrite(message.body.data(), 1, message.body.size(), out) == message.body.size() &&
          std::fflush(out) == 0;
      // fclose stands first so that the file is closed even after a failed write; its own failure
      // counts too, as buffered bytes may only fail then.
      written = std::fclose(out) == 0 && written;
    }
    if (!written || std::rename(partial.c_str(), file.c_str()) != 0) {
      *error = "cannot be written to " + file + ": " + ErrorText(errno);
      std::remove(partial.c_str());
      return false;
    }
  }
  std::string problem;
  // The line follows the rename, so a reader that sees a file name finds the whole body under it.
  if (!WriteOut(Line(message, file), &problem)) {
    *error = "cannot be written to standard output (" + problem + ")";
    if (!file.empty()) std::remove(file.c_str());
    return false;
  }
  // The number advances only after both steps succeeded, so a failed message leaves no gap.
  if (!file.empty()) ++next_file_;
  return true;
}

// A signal that arrives during the write (Ctrl+C, SIGTERM) interrupts it
// without ending it: the rest is written, and the caller's loop stops
// afterwards.
bool WriteOut(const std::string& bytes, std::string* error) {
  // Bytes already accepted, kept across retries: if 10 of 25 went through before a signal, the
  // next pass starts at byte 10. When only the flush was interrupted, the next pass writes nothing
  // and flushes again.
  std::size_t done = 0;
  for (;;) {
    errno = 0;
    done += std::fwrite(bytes.data() + done, 1, bytes.size() - done, stdout);
    if (done == bytes.size() && std::fflush(stdout) == 0) return true;
    if (errno != EINTR) break;
    std::clearerr(stdout);
  }
  *error = ErrorText(errno);
  // This also clears the flag main tests with ferror at the end, so callers must act on the false
  // result.
  std::clearerr(stdout);
  return false;
}

bool IsUtf8(const std::string& text) {
  std::uint32_t code = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8CharAt(text, i, &code);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string Base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // The casts keep bytes above 0x7F from sign-extending over the rest of the group. "Ma" gives
    // 0x4D6100, digits 19, 22 and 4, hence "TWE=".
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (left > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[(group >> 18) & 0x3F];
    out += kDigits[(group >> 12) & 0x3F];
    out += left > 1 ? kDigits[(group >> 6) & 0x3F] : '=';
    out += left > 2 ? kDigits[group & 0x3F] : '=';
  }
  return out;
}

}  // namespace tool
}  // namespace quorvel

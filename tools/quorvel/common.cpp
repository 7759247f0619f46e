#include "common.h"

#include <cctype>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "host/host.h"
#include "platform/platform.h"
#include "platform/platform_wrapper.h"
#include "platform/settings.h"
#include "quorvel.h"
#include "store/formats.h"

namespace quorvel {
namespace tool {
namespace {

bool IsSeparator(char c) { return c == '/' || c == platform::PathSeparator(); }

// Forwards every call to the system's platform, except the console output
// the library writes, which it keeps or passes on as the mode says, and the
// debug trace.
class ToolPlatform : public platform::PlatformWrapper {
 public:
  explicit ToolPlatform(LibraryOutput mode)
      : platform::PlatformWrapper(platform::Default()), mode_(mode) {}

  // A debug build's trace lines would bury the tool's output; they show
  // where they are asked for: in the demo's logs, or with QUORVEL_TRACE set.
  void DebugTrace(const std::string& text) override {
    if (mode_ == LibraryOutput::PassThrough || platform::CurrentSettings().trace) {
      target().DebugTrace(text);
    }
  }

  void ConsoleWrite(const std::string& text) override {
    if (mode_ == LibraryOutput::PassThrough) {
      target().ConsoleWrite(text);
      return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    held_ += text;
  }

  std::string TakeHeld() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::string held;
    held.swap(held_);
    return held;
  }

 private:
  const LibraryOutput mode_;
  std::mutex mutex_;  // the archive worker's thread may print too
  std::string held_;
};

ToolPlatform* g_platform = nullptr;

// The length of the UTF-8 sequence that starts at `i`, or 0 when the bytes
// there are not a valid, shortest-form sequence of a printable character
// beyond ASCII.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t i) {
  std::uint32_t code = 0;
  const std::size_t length = Utf8CharAt(text, i, &code);
  // C1 control characters are as unprintable as their ASCII cousins.
  if (length < 2 || code < 0xA0) return 0;
  return length;
}

}  // namespace

std::size_t Utf8CharAt(const std::string& text, std::size_t i, std::uint32_t* code) {
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    *code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    *code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    *code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    *code = (*code << 6) | (next & 0x3F);
  }
  const bool overlong = (length == 3 && *code < 0x800) || (length == 4 && *code < 0x10000);
  const bool surrogate = *code >= 0xD800 && *code <= 0xDFFF;
  if (overlong || surrogate || *code > 0x10FFFF) return 0;
  return length;
}

bool Args::Parse(const std::string& command, const std::vector<std::string>& words,
                 const std::vector<std::string>& with_value,
                 const std::vector<std::string>& flags) {
  auto known = [](const std::vector<std::string>& list, const std::string& word) {
    for (const std::string& entry : list) {
      if (entry == word) return true;
    }
    return false;
  };
  bool options_ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (options_ended || word.size() < 2 || word[0] != '-') {
      positional_.push_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    if (word == "--help" || word == "-h") {
      help_ = true;
      continue;
    }
    // "--count=5" is accepted beside "--count 5".
    std::string name = word;
    std::string value;
    bool has_inline_value = false;
    const std::size_t equals = word.find('=');
    if (equals != std::string::npos) {
      name = word.substr(0, equals);
      value = word.substr(equals + 1);
      has_inline_value = true;
    }
    if (known(flags, name) && !has_inline_value) {
      options_.emplace_back(name, "");
      continue;
    }
    if (known(with_value, name)) {
      if (!has_inline_value) {
        if (i + 1 >= words.size()) {
          UsageError(command, "the option " + name + " needs a value");
          return false;
        }
        value = words[++i];
      }
      options_.emplace_back(name, value);
      continue;
    }
    UsageError(command, "unknown option " + word);
    return false;
  }
  return true;
}

bool Args::Has(const std::string& option) const {
  for (const auto& entry : options_) {
    if (entry.first == option) return true;
  }
  return false;
}

std::string Args::Value(const std::string& option, const std::string& fallback) const {
  // The last one given wins, as usual for command-line options.
  std::string value = fallback;
  for (const auto& entry : options_) {
    if (entry.first == option) value = entry.second;
  }
  return value;
}

std::vector<std::string> Args::Values(const std::string& option) const {
  std::vector<std::string> values;
  for (const auto& entry : options_) {
    if (entry.first == option) values.push_back(entry.second);
  }
  return values;
}

int UsageError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "quorvel %s: %s\n", command.c_str(), message.c_str());
  std::fprintf(stderr, "Run 'quorvel %s --help' for its usage.\n", command.c_str());
  return kUsage;
}

int Failure(const std::string& message, const std::string& fix) {
  std::fprintf(stderr, "quorvel: %s\n", message.c_str());
  if (!fix.empty()) std::fprintf(stderr, "  %s\n", fix.c_str());
  ShowHeldLibraryOutput();
  return kFailure;
}

std::string LibraryReason(int* code) {
  char text[QUORVEL_REASON_SIZE] = "";
  const int reason = QueueLastError(text, static_cast<int>(sizeof text));
  if (code != nullptr) *code = reason;
  return text;
}

int LibraryFailure(const std::string& message, const std::string& fix) {
  const std::string reason = LibraryReason();
  std::fprintf(stderr, "quorvel: %s\n", message.c_str());
  if (!reason.empty()) std::fprintf(stderr, "  reason: %s\n", reason.c_str());
  if (!fix.empty()) std::fprintf(stderr, "  %s\n", fix.c_str());
  ShowHeldLibraryOutput();
  return kFailure;
}

bool ParseCount(const std::string& text, long minimum, long maximum, long* value) {
  if (text.empty() || text.size() > 9) return false;
  long number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  if (number < minimum || number > maximum) return false;
  *value = number;
  return true;
}

namespace {

// A decimal number with an optional fraction at the start of `text`, and
// the rest after it. False when there are no digits before the rest, more
// than nine of them, or a point without digits after it.
bool SplitNumber(const std::string& text, double* number, std::string* rest) {
  std::size_t i = 0;
  double value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    ++i;
  }
  if (i == 0 || i > 9) return false;
  if (i < text.size() && text[i] == '.') {
    std::size_t digits = 0;
    double scale = 0.1;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
      value += (text[i] - '0') * scale;
      scale /= 10;
    }
    if (digits == 0) return false;
  }
  *number = value;
  *rest = text.substr(i);
  return true;
}

}  // namespace

bool ParseDuration(const std::string& text, std::int64_t minimum_ms, std::int64_t* ms) {
  double number = 0;
  std::string unit;
  if (!SplitNumber(text, &number, &unit)) return false;
  double scale = 0;
  if (unit.empty() || unit == "s") {
    scale = 1000;
  } else if (unit == "m") {
    scale = 60e3;
  } else if (unit == "h") {
    scale = 3600e3;
  } else if (unit == "d") {
    scale = 86400e3;
  } else if (unit == "w") {
    scale = 7 * 86400e3;
  } else {
    return false;
  }
  const std::int64_t value = static_cast<std::int64_t>(number * scale + 0.5);
  if (value < minimum_ms) return false;
  *ms = value;
  return true;
}

bool ParseSize(const std::string& text, std::int64_t* bytes) {
  double number = 0;
  std::string unit;
  if (!SplitNumber(text, &number, &unit)) return false;
  if (unit.size() == 2 && (unit[1] == 'B' || unit[1] == 'b')) unit.pop_back();
  double scale = 0;
  if (unit.empty() || unit == "B" || unit == "b") {
    scale = 1;
  } else {
    const std::string letters = "KMGT";
    const std::size_t power = letters.find(static_cast<char>(std::toupper(unit[0])));
    if (unit.size() != 1 || power == std::string::npos) return false;
    scale = 1024;
    for (std::size_t k = 0; k < power; ++k) scale *= 1024;
  }
  *bytes = static_cast<std::int64_t>(number * scale + 0.5);
  return true;
}

std::string QueueDirArgument(const std::string& text) {
  std::string dir = text;
  // Windows takes either separator; one kind throughout reads better in
  // the tool's messages.
  if (platform::PathSeparator() == '\\') {
    for (char& c : dir) {
      if (c == '/') c = '\\';
    }
  }
  if (!dir.empty() && !IsSeparator(dir.back())) dir += platform::PathSeparator();
  // "." or ".." names a folder whose real name is elsewhere in the path;
  // the full path gives the library (and the length check) that name. The
  // queue's lock is named after the last component's last four characters,
  // so the full path and any other spelling of a long enough name agree.
  const std::string last = LastComponent(dir);
  std::string full;
  if ((last == "." || last == "..") && platform::Current().FullPathName(dir, &full, nullptr) &&
      !full.empty()) {
    if (!IsSeparator(full.back())) full += platform::PathSeparator();
    return full;
  }
  return dir;
}

std::string LastComponent(const std::string& dir) {
  std::size_t end = dir.size();
  while (end > 0 && IsSeparator(dir[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && !IsSeparator(dir[begin - 1]) &&
         !(platform::PathSeparator() == '\\' && dir[begin - 1] == ':')) {
    --begin;
  }
  return dir.substr(begin, end - begin);
}

bool IsAbsolutePath(const std::string& path) {
  if (platform::PathSeparator() == '/') return !path.empty() && path[0] == '/';
  // A drive letter with its separator, or a network path.
  if (path.size() >= 3 && path[1] == ':' && IsSeparator(path[2])) return true;
  return path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
}

std::string AbsolutePath(const std::string& path) {
  if (IsAbsolutePath(path)) return path;
  std::string relative = path;
  while (relative.size() >= 2 && relative[0] == '.' && IsSeparator(relative[1])) {
    relative = relative.substr(2);
  }
  return host::CurrentDirectory() + relative;
}

bool CheckQueueDir(const std::string& dir, std::string* problem, std::string* fix) {
  const std::string init = "Run 'quorvel init " + dir + "' to make it.";
  if (!host::IsDirectory(dir)) {
    const std::string without = dir.substr(0, dir.size() - 1);
    if (!without.empty() && platform::Current().PathExists(without)) {
      *problem = without + " is a file, not a queue directory";
      *fix = "Give the queue's directory; 'quorvel init DIR' makes a new one.";
      return false;
    }
    *problem = "the queue directory " + dir + " does not exist";
    *fix = init;
    return false;
  }
  for (const std::string& folder : {store::AttachmentDir(dir), store::ArchiveDir(dir)}) {
    // In a folder this user may not look into, its folders only seem to be
    // missing.
    if (!host::IsDirectory(folder) && !host::CanListFolder(dir)) {
      *problem = "the queue directory " + dir + " cannot be read";
      *fix = "Check its permissions, or run the command as the queue's owner.";
      return false;
    }
    if (!host::IsDirectory(folder)) {
      *problem = "the queue directory " + dir + " lacks its folder " + folder;
      *fix = init + " (it adds the missing folders and keeps what is there)";
      return false;
    }
  }
  if (LastComponent(dir).size() < 4) {
    *problem = "the queue directory's name '" + LastComponent(dir) +
               "' is shorter than four characters, so the queue cannot be opened on it";
    *fix = "Use a directory whose last component has at least four characters.";
    return false;
  }
  // Files this user may not read are no damage: said as what they are, once,
  // before any command mistakes them for a damaged store or a busy consumer.
  platform::Platform& os = platform::Current();
  const std::string no_in = store::FileNoPath(dir, store::kInSide);
  if (os.PathExists(no_in)) {
    const platform::FileHandle file = os.OpenForReading(no_in);
    if (file != platform::kInvalidFile) {
      os.CloseFile(file);
    } else {
      const long error = os.LastError();
      if (os.KindOfError(error) == platform::ErrorKind::Permission) {
        *problem =
            "this user may not read the queue's files: " + no_in + ": " + os.ErrorText(error);
        *fix =
            "Run the command as the user who owns the queue directory; a queue belongs to one "
            "user.";
        return false;
      }
    }
  }
  return true;
}

bool MakeDirectories(const std::string& dir) {
  // Each missing parent in turn, as "mkdir -p" would.
  for (std::size_t i = 1; i < dir.size(); ++i) {
    const char c = dir[i];
    if ((c == '/' || c == platform::PathSeparator()) && dir[i - 1] != ':' &&
        !host::IsDirectory(dir.substr(0, i)) && !host::MakeDirectory(dir.substr(0, i))) {
      return false;
    }
  }
  return host::MakeDirectory(dir);
}

bool RequireQueueDir(const std::string& dir) {
  std::string problem;
  std::string fix;
  if (CheckQueueDir(dir, &problem, &fix)) return true;
  Failure(problem, fix);
  return false;
}

std::string EscapeBody(const std::string& body) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    switch (c) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = Utf8SequenceAt(body, i);
      if (length > 0) {
        out.append(body, i, length);
        i += length - 1;
        continue;
      }
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

std::string JsonString(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string TrimAttachName(const std::string& field) {
  std::size_t begin = 0;
  while (begin < field.size() && field[begin] == ' ') ++begin;
  std::size_t end = field.size();
  while (end > begin && field[end - 1] == ' ') --end;
  return field.substr(begin, end - begin);
}

void InstallLibraryOutput(LibraryOutput mode) {
  // Installed once, before any queue is opened, and kept to the end of the
  // process: the library and its worker thread may use it until then.
  static ToolPlatform* installed = new ToolPlatform(mode);
  g_platform = installed;
  platform::Install(g_platform);
}

void ShowHeldLibraryOutput() {
  if (g_platform == nullptr) return;
  std::istringstream held(g_platform->TakeHeld());
  std::string line;
  while (std::getline(held, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // The banner of every opening of a side tells nothing about a failure;
    // the reason printed before these lines does.
    if (line == "初始化输入队列") continue;
    if (!line.empty()) std::fprintf(stderr, "  library: %s\n", line.c_str());
  }
}

int ClosedStandardStreams() {
  static const int closed = host::GuardStandardStreams();
  return closed;
}

std::string ResultText(int code) {
  switch (code) {
    case 0:
      return "success";
    case -1:
      return "failure (-1)";
    case -3:
      return "no message waiting (-3)";
    default:
      return "unexpected result " + std::to_string(code);
  }
}

bool ReadWholeFile(const std::string& path, std::string* bytes) {
  // A folder where a store file belongs opens as a stream on some systems
  // and then fails to read, which the stream library reports by throwing.
  if (host::IsDirectory(path)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  try {
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    bytes->clear();
    return false;
  }
  return !in.bad();
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace tool
}  // namespace quorvel

// What forward and collect share beside the engine bridge.
#include "engine_common.h"

#include <cstdio>

#include "common.h"
#include "host/host.h"

namespace quorvel {
namespace tool {

// Checks command-line and header text before the rest of the program relies on it, and tells the
// user on stderr how the work with the engine goes. ReadEngineArguments runs the argument checks
// in order and stops at the first problem with a usage error. The subject, name and number helpers
// keep no state, so they can be called in any order. OutageReport and EngineProgress remember
// earlier calls to limit what they print.
const char kAttachmentHeader[] = "Quorvel-Attachment";
const char kAttachmentSizeHeader[] = "Quorvel-Attachment-Size";
const char kAttachmentChunksHeader[] = "Quorvel-Attachment-Chunks";
const char kAttachmentOffsetHeader[] = "Quorvel-Attachment-Offset";
const char kBodyLengthHeader[] = "Quorvel-Body-Length";

bool ParseServerList(const std::string& text, std::vector<std::string>* urls,
                     std::string* problem) {
  urls->clear();
  std::size_t begin = 0;
  // With <=, a trailing comma still yields a last, empty entry: for "a," begin becomes 2, the
  // text's size, and the entry is refused. Empty text is refused the same way.
  while (begin <= text.size()) {
    std::size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    std::string url = text.substr(begin, end - begin);
    if (url.empty()) {
      *problem = "the server list '" + text + "' has an empty entry";
      return false;
    }
    if (url.find("://") == std::string::npos) url = "nats://" + url;
    if (url.compare(0, 7, "nats://") != 0 || url.size() == 7 ||
        url.find_first_of(" \t\r\n") != std::string::npos) {
      *problem = "'" + url + "' is not a server URL of the form nats://HOST:PORT";
      return false;
    }
    urls->push_back(url);
    begin = end + 1;
  }
  return true;
}

bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool ReadEngineArguments(const std::string& command, const Args& args,
                         const std::string& servers_option, EngineArguments* read) {
  const auto usage = [&command](const std::string& message) {
    UsageError(command, message);
    return false;
  };
  if (args.positional().size() != 1) return usage("give exactly one DIR");
  if (!args.Has(servers_option)) return usage(servers_option + " URL[,URL...] is required");
  if (!args.Has("--stream")) return usage("--stream NAME is required");
  std::string problem;
  if (!ParseServerList(args.Value(servers_option), &read->urls, &problem)) return usage(problem);
  read->stream = args.Value("--stream");
  if (!IsPlainName(read->stream)) {
    return usage("the stream name '" + read->stream +
                 "' must be 1 to 64 letters, digits, '-' or '_'");
  }
  read->dir = QueueDirArgument(args.positional()[0]);
  return true;
}

bool IsSubject(const std::string& subject) {
  if (subject.empty() || subject.front() == '.' || subject.back() == '.') return false;
  for (std::size_t i = 0; i < subject.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(subject[i]);
    if (c <= ' ' || c >= 0x7f) return false;
    // Reading i + 1 stays in range because a subject ending in a dot was refused above.
    if (c == '.' && subject[i + 1] == '.') return false;
  }
  return true;
}

namespace {

std::vector<std::string> Tokens(const std::string& subject) {
  std::vector<std::string> tokens;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = subject.find('.', begin);
    tokens.push_back(subject.substr(begin, end == std::string::npos ? end : end - begin));
    if (end == std::string::npos) return tokens;
    begin = end + 1;
  }
}

}  // namespace

// '*' stands for exactly one token and '>' for one or more: "a.>" matches "a.b.c" but not "a",
// where no token is left at index 1.
bool SubjectMatches(const std::string& pattern, const std::string& subject) {
  const std::vector<std::string> want = Tokens(pattern);
  const std::vector<std::string> have = Tokens(subject);
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == ">") return have.size() > i;
    if (i >= have.size()) return false;
    if (want[i] != "*" && want[i] != have[i]) return false;
  }
  return want.size() == have.size();
}

// '%' is itself encoded so that DecodeName can restore the name exactly: "a b%" becomes
// "a%20b%25".
std::string EncodeName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (char c : name) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kHex.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte > ' ' && byte < 0x7f && byte != '%') {
      text += c;
    } else {
      text += '%';
      text += kHex[byte >> 4];
      text += kHex[byte & 0x0f];
    }
  }
  return text;
}

bool DecodeName(const std::string& text, std::string* name) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  name->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *name += text[i];
      continue;
    }
    // Both digits must be present: "%4" has size 2, so i + 2 reaches the end and the text is
    // refused.
    if (i + 2 >= text.size()) return false;
    const int high = digit(text[i + 1]);
    const int low = digit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    *name += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

// Refusing separators, colons and the dot names keeps the name a single path component. Pass the
// decoded name, since an encoded "%2F" is accepted here as plain characters.
bool IsSafeAttachmentName(const std::string& name) {
  if (name.empty() || name.size() > 54 || name == "." || name == "..") return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  for (char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < ' ' || byte == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

// Eighteen digits stay below 2^63, so the sum cannot overflow. On failure value is left untouched.
bool ParseHeaderNumber(const std::string& text, std::uint64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = result;
  return true;
}

// A nonzero since_ns_ marks an outage already reported, so repeated failures print one line until
// Answered resets it.
void OutageReport::Failed(const std::string& why) {
  if (since_ns_ != 0) return;
  since_ns_ = host::NowNs();
  std::fprintf(stderr, "\rquorvel %s: the engine does not answer (%s); waiting for it\n",
               command_.c_str(), why.c_str());
}

void OutageReport::Answered() {
  if (since_ns_ == 0) return;
  const double seconds = static_cast<double>(host::NowNs() - since_ns_) / 1e9;
  since_ns_ = 0;
  std::fprintf(stderr, "\rquorvel %s: the engine answers again, after %.1f s\n", command_.c_str(),
               seconds);
}

EngineProgress::EngineProgress() : terminal_(host::IsTerminal(stderr)) {}

void EngineProgress::Show(const std::string& text) {
  if (!terminal_) return;
  const std::int64_t now = host::NowNs();
  // Text arriving within 250 ms of the last drawn line is dropped, not kept for later.
  if (now - last_ns_ < 250000000) return;
  last_ns_ = now;
  shown_ = true;
  // Padding to 78 columns wipes a longer line drawn before, but longer text is not cut.
  std::fprintf(stderr, "\r%-78s", text.c_str());
  std::fflush(stderr);
}

void EngineProgress::Finish() {
  if (shown_) std::fprintf(stderr, "\r%78s\r", "");
  shown_ = false;
}

}  // namespace tool
}  // namespace quorvel

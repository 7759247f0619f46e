// init, send and receive: the commands that make a queue directory and move
// messages through it with the library's four functions.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "host/host.h"
#include "platform/platform.h"
#include "quorvel.h"
#include "store/formats.h"

namespace quorvel {
namespace tool {
namespace {

const char kInitHelp[] =
    "Usage: quorvel init DIR\n"
    "\n"
    "Makes the queue directory DIR with its Attachment and Archive folders (and\n"
    "any missing parent folders). The library creates no directory itself, so\n"
    "every queue starts with this. DIR's last component must have at least four\n"
    "characters. Running it again on an existing queue adds what is missing and\n"
    "changes nothing else.\n";

const char kSendHelp[] =
    "Usage: quorvel send DIR [--attach FILE] [--new-file-set] [TEXT... | --file F... | -0]\n"
    "\n"
    "Sends one message per TEXT argument, one per --file F (the file's bytes,\n"
    "unchanged: text or binary), or, with neither, one per line of standard\n"
    "input (a line's CR LF or LF ending is not part of the message; empty lines\n"
    "are skipped, since a message has at least one byte).\n"
    "\n"
    "  --attach FILE    send FILE with the first message; it is copied into\n"
    "                   DIR's Attachment folder (its full path must be shorter\n"
    "                   than 128 characters, its name at most 54)\n"
    "  --file F         send the whole content of F as one message (1 to 19934\n"
    "                   bytes); may be given more than once\n"
    "  -0               read standard input as messages ended by NUL bytes\n"
    "                   instead of lines (as written by find -print0 or\n"
    "                   'quorvel receive --raw -0'); the last needs no NUL\n"
    "  --new-file-set   finish the writer's current file set and start a new one\n"
    "                   before sending; given alone, only that is done\n"
    "\n"
    "Every TEXT and F is checked before the first is sent. Ctrl+C or SIGTERM\n"
    "stops the command between two messages; it then says how many it stored.\n"
    "\n"
    "Exit code 0 when every message is stored, 1 when one is not or the command\n"
    "was stopped (the messages it reports as stored are stored), 2 for a usage\n"
    "error.\n";

const char kReceiveHelp[] =
    "Usage: quorvel receive DIR [--peek] [--count N] [--follow] [--attachments]\n"
    "                       [--raw] [-0] [--out-dir D]\n"
    "\n"
    "Prints the waiting messages, one per line, and consumes them. Each message\n"
    "is written and flushed before it is consumed: when it cannot be written (a\n"
    "full disk, a closed pipe or standard output), the command ends with exit\n"
    "code 1 and that message stays in the queue for the next reader.\n"
    "\n"
    "  --peek          print the next message without consuming it\n"
    "  --count N       stop after N messages\n"
    "  --follow        when none is waiting, wait for new ones until Ctrl+C,\n"
    "                  which ends the command cleanly\n"
    "  --attachments   show each message's attachment name and the path of its\n"
    "                  copy in DIR's Attachment folder\n"
    "  --raw           print the bodies' bytes unchanged; otherwise line breaks,\n"
    "                  tabs, backslashes and unprintable bytes are escaped\n"
    "                  (\\n, \\t, \\\\, \\xHH)\n"
    "  -0              end each body with a NUL byte instead of a line break,\n"
    "                  bytes unchanged (implies --raw); a body that holds a NUL\n"
    "                  byte itself is refused and left in the queue\n"
    "  --out-dir D     write each body to its own file in D (made if missing),\n"
    "                  named by a nine-digit sequence number that continues after\n"
    "                  the highest already there, and print the file's path\n"
    "\n"
    "The number of messages received goes to standard error at the end. Exit\n"
    "code 0 when every message asked for was written and consumed (including an\n"
    "empty queue, and --follow ended by Ctrl+C), 1 on a failure or when stopped\n"
    "early by a signal, 2 for a usage error.\n";

std::atomic<bool> g_interrupted{false};

void OnCtrlC() { g_interrupted.store(true); }

// Why the command stopped early, for its last line.
std::string StopReason() {
  switch (host::LastInterruption()) {
    case host::Interruption::Terminate:
      return platform::PathSeparator() == '\\' ? "stopped: the console was closed"
                                               : "stopped by SIGTERM";
    case host::Interruption::CtrlC:
      return "stopped by Ctrl+C";
    default:
      return "stopped";
  }
}

// The text of the C library's last error, or a general word when it set none.
std::string ErrorText(int error) {
  return error != 0 ? std::strerror(error) : std::string("write error");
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

// The first of `dir` and its parents that exists as something other than a
// folder, without its trailing separator; empty when there is none.
std::string FileInTheWay(const std::string& dir) {
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/' && dir[i] != platform::PathSeparator()) continue;
    const std::string prefix = dir.substr(0, i);
    if (prefix.empty() || prefix.back() == ':') continue;
    if (!host::IsDirectory(prefix) && platform::Current().PathExists(prefix)) return prefix;
  }
  return "";
}

// Why an attachment cannot be sent, or empty when it can.
std::string AttachmentProblem(const std::string& file) {
  if (host::IsDirectory(file) || host::FileSize(file) < 0) {
    return "the attachment " + file + " does not exist or cannot be read";
  }
  std::string full;
  std::string name;
  if (!platform::Current().FullPathName(file, &full, &name)) {
    return "the attachment path " + file + " cannot be resolved";
  }
  if (full.size() >= static_cast<std::size_t>(store::kFullPathBufferSize)) {
    return "the attachment's full path " + full + " has " + std::to_string(full.size()) +
           " characters; it must be shorter than 128";
  }
  if (name.empty() || name.size() > static_cast<std::size_t>(store::kAttachNameLength)) {
    return "the attachment's file name '" + name + "' must have 1 to 54 characters";
  }
  return "";
}

// The producer's progress on standard error, at most about four times a
// second, once the count suggests a long run.
class Progress {
 public:
  // A line redrawn in place is for a person watching a terminal; in a log
  // file or a pipe it would only be noise.
  Progress() : shown_on_terminal_(host::IsTerminal(stderr)) {}

  void Update(long count) {
    if (!shown_on_terminal_ || count < 200) return;
    const std::int64_t now = host::NowNs();
    if (now - last_ < 250000000) return;
    last_ = now;
    shown_ = true;
    std::fprintf(stderr, "\rsending... %ld sent", count);
    std::fflush(stderr);
  }
  void Finish() {
    if (shown_) std::fprintf(stderr, "\r%40s\r", "");
  }

 private:
  const bool shown_on_terminal_;
  std::int64_t last_ = 0;
  bool shown_ = false;
};

int OpenSide(const std::string& dir, int side) {
  if (OpenQueue(dir.c_str(), side) == QUORVEL_OK) return kOk;
  const std::string which = side == QUORVEL_INPUT ? "input (producer's)" : "output (consumer's)";
  int code = QUORVEL_E_NONE;
  LibraryReason(&code);
  // The reason's code tells a busy consumer, a permission error and real
  // damage apart, each with its own way out.
  std::string fix;
  switch (code) {
    case QUORVEL_E_CONSUMER:
      fix =
          "Only one consumer at a time may hold it: another process is reading this queue. "
          "It opens once that one closes ('quorvel status " +
          dir + "' shows whether one is attached).";
      break;
    case QUORVEL_E_PERMISSION:
      fix =
          "Run the command as the user who owns the queue directory; a queue belongs to one "
          "user.";
      break;
    case QUORVEL_E_DAMAGED:
      fix = "The store files are damaged: 'quorvel check " + dir + "' shows where, and 'quorvel " +
            "repair " + dir + "' puts a damaged reader position right.";
      break;
    case QUORVEL_E_DIRECTORY:
      fix = "Run 'quorvel init " + dir + "' to make it with its folders.";
      break;
    case QUORVEL_E_NO_SPACE:
      fix = "The disk is full: free some space (old .ARC files in the Archive folder may go).";
      break;
    default:
      fix =
          "Check that the directory and its files are writable and that its store files are "
          "readable ('quorvel check " +
          dir + "' looks at them).";
      break;
  }
  return LibraryFailure("the " + which + " side of the queue in " + dir + " cannot be opened", fix);
}

}  // namespace

int InitCommand(const Words& words) {
  Args args;
  if (!args.Parse("init", words, {}, {})) return kUsage;
  if (args.help()) {
    std::fputs(kInitHelp, stdout);
    return kOk;
  }
  if (args.positional().size() != 1) return UsageError("init", "give exactly one directory");
  const std::string dir = QueueDirArgument(args.positional()[0]);
  const std::string name = LastComponent(dir);
  if (name.size() < 4) {
    std::fprintf(stderr,
                 "quorvel init: the directory's name '%s' is shorter than four characters.\n"
                 "  The queue names its lock after the last four characters of its directory\n"
                 "  and cannot be opened on a shorter name; choose a longer one.\n",
                 name.c_str());
    return kUsage;
  }
  const bool existed = host::IsDirectory(dir);
  for (const std::string& folder : {dir, store::AttachmentDir(dir), store::ArchiveDir(dir)}) {
    if (MakeDirectories(folder)) continue;
    // A file where a folder should be is the common cause, and one that a
    // look at the permissions would not find.
    const std::string blocker = FileInTheWay(folder);
    if (!blocker.empty()) {
      return Failure(
          "cannot make the folder " + folder + ": " + blocker + " is a file, not a folder",
          "Choose another directory, or move the file away.");
    }
    return Failure("cannot make the folder " + folder,
                   "Check that its parent exists and is writable.");
  }
  std::printf("%s queue directory %s (with its Attachment and Archive folders)\n",
              existed ? "Ready:" : "Made", dir.c_str());
  return kOk;
}

namespace {

// Where the messages of `send` come from.
enum class Source { Texts, Files, Lines, NulSeparated };

// The next message of standard input: up to the next line end or NUL byte,
// without it. False at the end of the input (or when a read was interrupted).
bool NextInput(Source source, std::string* message) {
  if (source == Source::Lines) {
    if (!std::getline(std::cin, *message)) return false;
    if (!message->empty() && message->back() == '\r') message->pop_back();
    return true;
  }
  if (!std::getline(std::cin, *message, '\0')) return false;
  return true;
}

// Why a message cannot be sent, or empty when it can.
std::string BodyProblem(const std::string& what, const std::string& body) {
  if (body.empty()) return what + " is empty; the queue holds no empty messages";
  if (body.size() > static_cast<std::size_t>(QUORVEL_MAX_BODY)) {
    return what + " has " + std::to_string(body.size()) +
           " bytes; the longest a message may have is 19934";
  }
  return "";
}

}  // namespace

int SendCommand(const Words& words) {
  Args args;
  if (!args.Parse("send", words, {"--attach", "--file"}, {"--new-file-set", "-0"})) return kUsage;
  if (args.help()) {
    std::fputs(kSendHelp, stdout);
    return kOk;
  }
  if (args.positional().empty()) return UsageError("send", "give the queue directory");
  const std::string dir = QueueDirArgument(args.positional()[0]);
  const std::vector<std::string> texts(args.positional().begin() + 1, args.positional().end());
  const std::vector<std::string> files = args.Values("--file");
  const bool nul = args.Has("-0");
  if ((texts.empty() ? 0 : 1) + (files.empty() ? 0 : 1) + (nul ? 1 : 0) > 1) {
    return UsageError("send", "give the messages one way: as TEXT, with --file, or with -0");
  }
  const Source source = !texts.empty()   ? Source::Texts
                        : !files.empty() ? Source::Files
                        : nul            ? Source::NulSeparated
                                         : Source::Lines;
  const std::string attach = args.Value("--attach");
  if (args.Has("--attach")) {
    if (attach.empty()) return UsageError("send", "--attach needs a file name");
    const std::string problem = AttachmentProblem(attach);
    if (!problem.empty()) return Failure(problem);
  }
  // Every message given on the command line is checked before the first is
  // sent, so that a bad one leaves the queue as it was.
  std::vector<std::string> bodies = texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string problem = BodyProblem("message " + std::to_string(i + 1), texts[i]);
    if (!problem.empty()) return UsageError("send", problem);
  }
  for (const std::string& file : files) {
    std::string bytes;
    if (file.empty() || !ReadWholeFile(file, &bytes)) {
      return Failure("the file " + file + " does not exist or cannot be read");
    }
    const std::string problem = BodyProblem("the file " + file, bytes);
    if (!problem.empty()) return Failure(problem);
    bodies.push_back(bytes);
  }
  if (!RequireQueueDir(dir)) return kFailure;
  host::OnInterrupt(OnCtrlC);
  if (OpenSide(dir, QUORVEL_INPUT) != kOk) return kFailure;

  int result = kOk;
  long sent = 0;
  if (args.Has("--new-file-set")) {
    if (Enqueue(nullptr, 0, 1, nullptr) != QUORVEL_OK) {
      result = LibraryFailure("the new file set could not be started");
    } else {
      std::fprintf(stderr, "started a new file set\n");
    }
  }
  // One message: with the attachment when it is the first.
  auto send_one = [&](const std::string& body) {
    const char* attachment = sent == 0 && !attach.empty() ? attach.c_str() : nullptr;
    if (Enqueue(body.data(), static_cast<int>(body.size()), 0, attachment) != QUORVEL_OK) {
      result = LibraryFailure(
          "message " + std::to_string(sent + 1) + " could not be stored" +
          (sent > 0 ? " (the " + std::to_string(sent) + " before it are stored)" : std::string()));
      return false;
    }
    ++sent;
    return true;
  };

  const bool from_input = source == Source::Lines || source == Source::NulSeparated;
  const bool rollover_alone =
      args.Has("--new-file-set") && texts.empty() && files.empty() && !nul && attach.empty();
  Progress progress;
  long skipped = 0;
  if (result == kOk && !from_input) {
    for (const std::string& body : bodies) {
      if (g_interrupted.load()) break;
      if (!send_one(body)) break;
      progress.Update(sent);
    }
  } else if (result == kOk && !rollover_alone) {
    // Binary input keeps a Ctrl+Z byte from ending the input on Windows;
    // the CR of a CR LF line end is dropped for lines.
    host::SetBinaryMode(stdin);
    const char* unit = source == Source::Lines ? "line" : "message";
    std::string message;
    long number = 0;
    while (!g_interrupted.load() && NextInput(source, &message)) {
      ++number;
      if (message.size() > static_cast<std::size_t>(QUORVEL_MAX_BODY)) {
        result = Failure(std::string(unit) + " " + std::to_string(number) + " of the input has " +
                         std::to_string(message.size()) +
                         " bytes; the longest a message may have is 19934 (the " +
                         std::to_string(sent) + " before it are stored)");
        break;
      }
      // A call without a body stores nothing (it only ever asks for a
      // rollover), so an empty line has no message to become.
      if (message.empty()) {
        ++skipped;
        continue;
      }
      if (!send_one(message)) break;
      progress.Update(sent);
    }
    if (result == kOk && !g_interrupted.load() && std::cin.bad()) {
      result = Failure("standard input could not be read (the " + std::to_string(sent) +
                       " messages before it are stored)");
    }
    if (result == kOk && !g_interrupted.load() && sent == 0 && !attach.empty()) {
      result = Failure("no message to send the attachment with",
                       "Give a text for it: quorvel send DIR --attach FILE TEXT");
    }
  }
  progress.Finish();
  if (skipped > 0) {
    std::fprintf(stderr, "skipped %ld empty %s%s: the queue holds no empty messages\n", skipped,
                 source == Source::Lines ? "line" : "message", skipped == 1 ? "" : "s");
  }
  CloseQueue(QUORVEL_INPUT);
  if (g_interrupted.load() && result == kOk) {
    std::fprintf(stderr, "quorvel send: %s after storing %ld message%s in %s\n",
                 StopReason().c_str(), sent, sent == 1 ? "" : "s", dir.c_str());
    return kFailure;
  }
  if (!rollover_alone || sent > 0) {
    std::printf("sent %ld message%s to %s\n", sent, sent == 1 ? "" : "s", dir.c_str());
  }
  return result;
}

namespace {

// Writes `bytes` to standard output and flushes them. False when they did
// not all reach the file, pipe or terminal behind it; `error` says why.
// A signal that arrives during the write (Ctrl+C, SIGTERM) interrupts it
// without ending it: the rest is written, and the loop stops afterwards.
bool WriteOut(const std::string& bytes, std::string* error) {
  std::size_t done = 0;
  for (;;) {
    errno = 0;
    done += std::fwrite(bytes.data() + done, 1, bytes.size() - done, stdout);
    if (done == bytes.size() && std::fflush(stdout) == 0) return true;
    if (errno != EINTR) break;
    std::clearerr(stdout);
  }
  *error = ErrorText(errno);
  std::clearerr(stdout);
  return false;
}

// A file per body in the folder given to --out-dir, named by a sequence
// number of nine digits.
class OutDir {
 public:
  explicit OutDir(const std::string& folder) : folder_(folder) {}

  // Makes the folder if needed and finds the first free number.
  bool Prepare(std::string* error) {
    if (!host::IsDirectory(folder_) && !MakeDirectories(folder_)) {
      *error = "cannot make the folder " + folder_;
      return false;
    }
    for (const std::string& name : platform::Current().FindFiles(folder_ + "*")) {
      long number = 0;
      if (name.size() == 9 && ParseCount(name, 0, 999999999, &number) && number >= next_) {
        next_ = number + 1;
      }
    }
    return true;
  }

  // Writes the body under the next number, through a temporary name, so
  // that a file with a final name always holds a whole body. Returns the
  // path, or empty with `error` set.
  std::string Write(const std::string& body, std::string* error) {
    char name[16];
    std::snprintf(name, sizeof name, "%09ld", next_);
    const std::string path = folder_ + name;
    const std::string partial = path + ".part";
    errno = 0;
    std::FILE* file = std::fopen(partial.c_str(), "wb");
    bool written = file != nullptr;
    if (file != nullptr) {
      written =
          std::fwrite(body.data(), 1, body.size(), file) == body.size() && std::fflush(file) == 0;
      written = std::fclose(file) == 0 && written;
    }
    if (!written || std::rename(partial.c_str(), path.c_str()) != 0) {
      *error = "cannot write " + path + ": " + ErrorText(errno);
      std::remove(partial.c_str());
      return "";
    }
    ++next_;
    return path;
  }

  // Takes back the file of a body that is not consumed after all.
  void Unwrite(const std::string& path) {
    if (std::remove(path.c_str()) == 0) --next_;
  }

 private:
  std::string folder_;
  long next_ = 1;
};

}  // namespace

int ReceiveCommand(const Words& words) {
  Args args;
  if (!args.Parse("receive", words, {"--count", "--out-dir"},
                  {"--peek", "--follow", "--attachments", "--raw", "-0"})) {
    return kUsage;
  }
  if (args.help()) {
    std::fputs(kReceiveHelp, stdout);
    return kOk;
  }
  if (args.positional().size() != 1) return UsageError("receive", "give exactly one directory");
  long limit = -1;
  if (args.Has("--count") && !ParseCount(args.Value("--count"), 1, 999999999, &limit)) {
    return UsageError("receive", "--count needs a whole number of at least 1");
  }
  const bool peek = args.Has("--peek");
  const bool follow = args.Has("--follow");
  const bool nul = args.Has("-0");
  const bool raw = args.Has("--raw") || nul;
  const bool to_files = args.Has("--out-dir");
  if (peek && follow) return UsageError("receive", "--peek and --follow do not go together");
  // A peek leaves the message in place, so the next call would see the same
  // one again: there is only ever one to show.
  if (peek && limit > 1) return UsageError("receive", "--peek shows only the next message");
  if (to_files && (nul || args.Has("--raw"))) {
    return UsageError("receive", "--out-dir writes bodies unchanged; -0 and --raw do not apply");
  }
  if (to_files && args.Value("--out-dir").empty()) {
    return UsageError("receive", "--out-dir needs a folder");
  }
  if (nul && args.Has("--attachments")) {
    return UsageError("receive", "--attachments would add text to the NUL-separated bodies");
  }
  if (peek) limit = 1;
  const std::string dir = QueueDirArgument(args.positional()[0]);
  if (!RequireQueueDir(dir)) return kFailure;
  if (ClosedStandardStreams() & 2) {
    return Failure("standard output is closed, so no message can be written out; none was taken");
  }
  OutDir out_dir(to_files ? QueueDirArgument(args.Value("--out-dir")) : "");
  std::string problem;
  if (to_files && !out_dir.Prepare(&problem)) return Failure(problem);

  host::OnInterrupt(OnCtrlC);
  // Raw bodies go out byte for byte, line ends included.
  if (raw) host::SetBinaryMode(stdout);
  if (OpenSide(dir, QUORVEL_OUTPUT) != kOk) return kFailure;

  const std::string attachments = store::AttachmentDir(dir);
  const std::string reader_file = store::FileNoPath(dir, store::kOutSide);
  std::vector<char> buffer(QUORVEL_BUFFER_SIZE);
  std::vector<char> again(QUORVEL_BUFFER_SIZE);
  char name[QUORVEL_ATTACH_NAME_SIZE];
  char name_again[QUORVEL_ATTACH_NAME_SIZE];
  long received = 0;
  int result = kOk;
  std::string reader_before;
  ReadWholeFile(reader_file, &reader_before);
  auto so_far = [&] {
    return " (" + std::to_string(received) + " message" + (received == 1 ? " was" : "s were") +
           " received before it)";
  };
  while (limit < 0 || received < limit) {
    if (g_interrupted.load()) break;
    int length = 0;
    // Look first: the message is taken only once it is out.
    const int code = Dequeue(buffer.data(), &length, 0, name);
    if (code == QUORVEL_NO_MESSAGE) {
      // The reader also answers "nothing waiting" on the call that moves it
      // to the next file set; only when it stays where it was is the queue
      // really empty for now.
      std::string reader_now;
      ReadWholeFile(reader_file, &reader_now);
      if (reader_now != reader_before) {
        reader_before = reader_now;
        continue;
      }
      if (!follow) break;
      host::SleepMs(100);
      continue;
    }
    if (code != QUORVEL_OK) {
      result = LibraryFailure("reading the next message failed: " + ResultText(code),
                              "'quorvel check " + dir + "' tells whether the store is damaged.");
      break;
    }
    const std::string body(buffer.data(), static_cast<std::size_t>(length));
    const long number = received + 1;
    std::string tag;
    if (args.Has("--attachments") && name[0] != '\0') {
      const std::string file = TrimAttachName(name);
      tag = "\t[attachment " + file + ": " + attachments + file + "]";
    }
    std::string file_written;
    std::string out;
    if (to_files) {
      file_written = out_dir.Write(body, &problem);
      if (file_written.empty()) {
        result = Failure("message " + std::to_string(number) + " stays in the queue: " + problem +
                         so_far());
        break;
      }
      out = file_written + tag + "\n";
    } else if (nul) {
      if (body.find('\0') != std::string::npos) {
        result = Failure("message " + std::to_string(number) +
                             " holds a NUL byte, which -0 cannot separate; it stays in the "
                             "queue" +
                             so_far(),
                         "Receive it with --out-dir D, which writes each body to a file.");
        break;
      }
      out = body + '\0';
    } else {
      out = (raw ? body : EscapeBody(body)) + tag + "\n";
    }
    if (!WriteOut(out, &problem)) {
      if (!file_written.empty()) out_dir.Unwrite(file_written);
      result =
          Failure("message " + std::to_string(number) + " cannot be written to standard output (" +
                  problem + "); it stays in the queue" + so_far());
      break;
    }
    if (!peek) {
      // The same message again, this time consumed.
      int length_again = 0;
      const int committed = Dequeue(again.data(), &length_again, 1, name_again);
      if (committed != QUORVEL_OK || length_again != length ||
          std::memcmp(again.data(), buffer.data(), static_cast<std::size_t>(length)) != 0) {
        result = LibraryFailure("message " + std::to_string(number) +
                                " was written out but could not be marked as consumed (" +
                                ResultText(committed) + "); the next reader gets it again");
        break;
      }
    }
    received = number;
  }
  CloseQueue(QUORVEL_OUTPUT);
  if (result != kOk) return result;
  const bool stopped = g_interrupted.load();
  std::fprintf(stderr, "%s %ld message%s%s\n", peek ? "peeked at" : "received", received,
               received == 1 ? "" : "s", stopped ? (" (" + StopReason() + ")").c_str() : "");
  // A signal is how --follow ends; without --follow it stopped early.
  return stopped && !follow ? kFailure : kOk;
}

}  // namespace tool
}  // namespace quorvel

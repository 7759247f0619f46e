// init, send and receive: the commands that make a queue directory and move
// messages through it with the library's four functions.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "platform/host.h"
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
    "Usage: quorvel send DIR [--attach FILE] [--new-file-set] [TEXT...]\n"
    "\n"
    "Sends one message per TEXT argument or, without TEXT, one per line of\n"
    "standard input (a line's CR LF or LF ending is not part of the message;\n"
    "empty lines are skipped, since a message has at least one byte).\n"
    "\n"
    "  --attach FILE    send FILE with the first message; it is copied into\n"
    "                   DIR's Attachment folder (its full path must be shorter\n"
    "                   than 128 characters, its name at most 54)\n"
    "  --new-file-set   finish the writer's current file set and start a new one\n"
    "                   before sending; given alone, only that is done\n"
    "\n"
    "Exit code 0 when every message is stored, 1 when one is not (the messages\n"
    "before it are stored), 2 for a usage error.\n";

const char kReceiveHelp[] =
    "Usage: quorvel receive DIR [--peek] [--count N] [--follow] [--attachments] [--raw]\n"
    "\n"
    "Prints the waiting messages, one per line, and consumes them.\n"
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
    "\n"
    "The number of messages received goes to standard error at the end.\n";

std::atomic<bool> g_interrupted{false};

void OnCtrlC() { g_interrupted.store(true); }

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
  void Update(long count) {
    if (count < 200) return;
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
  std::int64_t last_ = 0;
  bool shown_ = false;
};

int OpenSide(const std::string& dir, int side) {
  if (OpenQueue(dir.c_str(), side) == QUORVEL_OK) return kOk;
  const std::string which = side == QUORVEL_INPUT ? "input (producer's)" : "output (consumer's)";
  return Failure("the " + which + " side of the queue in " + dir + " cannot be opened",
                 "Check that the directory and its files are writable and that its store files "
                 "are readable ('quorvel check " +
                     dir + "' looks at them).");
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
    if (!MakeDirectories(folder)) {
      return Failure("cannot make the folder " + folder,
                     "Check that its parent exists and is writable.");
    }
  }
  std::printf("%s queue directory %s (with its Attachment and Archive folders)\n",
              existed ? "Ready:" : "Made", dir.c_str());
  return kOk;
}

int SendCommand(const Words& words) {
  Args args;
  if (!args.Parse("send", words, {"--attach"}, {"--new-file-set"})) return kUsage;
  if (args.help()) {
    std::fputs(kSendHelp, stdout);
    return kOk;
  }
  if (args.positional().empty()) return UsageError("send", "give the queue directory");
  const std::string dir = QueueDirArgument(args.positional()[0]);
  const std::vector<std::string> texts(args.positional().begin() + 1, args.positional().end());
  const std::string attach = args.Value("--attach");
  if (args.Has("--attach")) {
    if (attach.empty()) return UsageError("send", "--attach needs a file name");
    const std::string problem = AttachmentProblem(attach);
    if (!problem.empty()) return Failure(problem);
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].empty()) {
      return UsageError("send", "message " + std::to_string(i + 1) +
                                    " is empty; the queue holds no empty messages");
    }
    if (texts[i].size() > static_cast<std::size_t>(QUORVEL_MAX_BODY)) {
      return UsageError("send", "message " + std::to_string(i + 1) + " has " +
                                    std::to_string(texts[i].size()) +
                                    " bytes; the longest a message may have is 19934");
    }
  }
  if (!RequireQueueDir(dir)) return kFailure;
  if (OpenSide(dir, QUORVEL_INPUT) != kOk) return kFailure;

  int result = kOk;
  long sent = 0;
  if (args.Has("--new-file-set")) {
    if (Enqueue(nullptr, 0, 1, nullptr) != QUORVEL_OK) {
      result = Failure("the new file set could not be started");
    } else {
      std::fprintf(stderr, "started a new file set\n");
    }
  }
  // One message: with the attachment when it is the first.
  auto send_one = [&](const std::string& body) {
    const char* attachment = sent == 0 && !attach.empty() ? attach.c_str() : nullptr;
    if (Enqueue(body.data(), static_cast<int>(body.size()), 0, attachment) != QUORVEL_OK) {
      result = Failure(
          "message " + std::to_string(sent + 1) + " could not be stored" +
          (sent > 0 ? " (the " + std::to_string(sent) + " before it are stored)" : std::string()));
      return false;
    }
    ++sent;
    return true;
  };

  const bool only_rollover = args.Has("--new-file-set") && texts.empty() && attach.empty();
  Progress progress;
  long skipped = 0;
  if (result == kOk && !texts.empty()) {
    for (const std::string& text : texts) {
      if (!send_one(text)) break;
      progress.Update(sent);
    }
  } else if (result == kOk && !only_rollover) {
    // Binary input keeps a Ctrl+Z byte from ending the input on Windows;
    // the CR of a CR LF line end is dropped below.
    host::SetBinaryMode(stdin);
    std::string line;
    long line_number = 0;
    while (std::getline(std::cin, line)) {
      ++line_number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > static_cast<std::size_t>(QUORVEL_MAX_BODY)) {
        result =
            Failure("line " + std::to_string(line_number) + " has " + std::to_string(line.size()) +
                    " bytes; the longest a message may have is 19934 (the " + std::to_string(sent) +
                    " lines before it are stored)");
        break;
      }
      // A call without a body stores nothing (it only ever asks for a
      // rollover), so an empty line has no message to become.
      if (line.empty()) {
        ++skipped;
        continue;
      }
      if (!send_one(line)) break;
      progress.Update(sent);
    }
    if (result == kOk && sent == 0 && !attach.empty()) {
      result = Failure("no message to send the attachment with",
                       "Give a text for it: quorvel send DIR --attach FILE TEXT");
    }
  }
  if (skipped > 0) {
    std::fprintf(stderr, "skipped %ld empty line%s: the queue holds no empty messages\n", skipped,
                 skipped == 1 ? "" : "s");
  }
  progress.Finish();
  CloseQueue(QUORVEL_INPUT);
  if (!only_rollover || sent > 0) {
    std::printf("sent %ld message%s to %s\n", sent, sent == 1 ? "" : "s", dir.c_str());
  }
  return result;
}

int ReceiveCommand(const Words& words) {
  Args args;
  if (!args.Parse("receive", words, {"--count"},
                  {"--peek", "--follow", "--attachments", "--raw"})) {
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
  if (peek && follow) return UsageError("receive", "--peek and --follow do not go together");
  // A peek leaves the message in place, so the next call would see the same
  // one again: there is only ever one to show.
  if (peek && limit > 1) return UsageError("receive", "--peek shows only the next message");
  if (peek) limit = 1;
  const std::string dir = QueueDirArgument(args.positional()[0]);
  if (!RequireQueueDir(dir)) return kFailure;

  if (follow) host::OnInterrupt(OnCtrlC);
  // Raw bodies go out byte for byte, line ends included.
  if (args.Has("--raw")) host::SetBinaryMode(stdout);
  if (OpenSide(dir, QUORVEL_OUTPUT) != kOk) return kFailure;

  const std::string attachments = store::AttachmentDir(dir);
  const std::string reader_file = store::FileNoPath(dir, store::kOutSide);
  std::vector<char> buffer(QUORVEL_BUFFER_SIZE);
  char name[QUORVEL_ATTACH_NAME_SIZE];
  long received = 0;
  int result = kOk;
  std::string reader_before;
  ReadWholeFile(reader_file, &reader_before);
  while (limit < 0 || received < limit) {
    if (g_interrupted.load()) break;
    int length = 0;
    const int code = Dequeue(buffer.data(), &length, peek ? 0 : 1, name);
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
      result = Failure("reading the next message failed: " + ResultText(code),
                       "'quorvel check " + dir + "' tells whether the store is damaged.");
      break;
    }
    ++received;
    const std::string body(buffer.data(), static_cast<std::size_t>(length));
    std::string line = args.Has("--raw") ? body : EscapeBody(body);
    if (args.Has("--attachments") && name[0] != '\0') {
      const std::string file = TrimAttachName(name);
      line += "\t[attachment " + file + ": " + attachments + file + "]";
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  CloseQueue(QUORVEL_OUTPUT);
  if (result == kOk) {
    std::fprintf(stderr, "%s %ld message%s%s\n", peek ? "peeked at" : "received", received,
                 received == 1 ? "" : "s", g_interrupted.load() ? " (stopped by Ctrl+C)" : "");
  }
  return result;
}

}  // namespace tool
}  // namespace quorvel

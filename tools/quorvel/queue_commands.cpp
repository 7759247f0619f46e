// init, send and receive: the commands that make a queue directory and move
// messages through it with the library's four functions.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "host/host.h"
#include "message_output.h"
#include "platform/platform.h"
#include "quorvel.h"
#include "store/formats.h"
#include "store/record_scanner.h"
#include "store_reader.h"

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
    "  -q               print no count at the end (failures are still reported)\n"
    "\n"
    "Every TEXT and F is checked before the first is sent. The number of messages\n"
    "sent goes to standard error at the end. Ctrl+C or SIGTERM\n"
    "stops the command between two messages; it then says how many it stored.\n"
    "\n"
    "Exit code 0 when every message is stored, 1 when one is not or the command\n"
    "was stopped (the messages it reports as stored are stored), 2 for a usage\n"
    "error.\n";

const char kReceiveHelp[] =
    "Usage: quorvel receive DIR [--peek] [--count N] [--follow] [--timeout SECONDS]\n"
    "                       [--attachments] [--raw] [-0] [--json] [--out-dir D] [-q]\n"
    "\n"
    "Prints the waiting messages, one per line, and consumes them. Each message\n"
    "is written and flushed before it is consumed: when it cannot be written (a\n"
    "full disk, a closed pipe or standard output), the command ends with exit\n"
    "code 1 and that message stays in the queue for the next reader.\n"
    "\n"
    "  --peek          show the next message (the next N with --count) without\n"
    "                  consuming anything; it reads the store files and works\n"
    "                  beside a running consumer\n"
    "  --count N       stop after N messages\n"
    "  --follow        when none is waiting, wait for new ones until Ctrl+C,\n"
    "                  which ends the command cleanly\n"
    "  --timeout S     wait for new ones as --follow does, but give up when none\n"
    "                  has arrived for S seconds (30, 0.5, 5m); with --count N,\n"
    "                  giving up before N arrived is a failure\n"
    "  --attachments   show each message's attachment name and the path of its\n"
    "                  copy in DIR's Attachment folder\n"
    "  --raw           print the bodies' bytes unchanged; otherwise line breaks,\n"
    "                  tabs, backslashes and unprintable bytes are escaped\n"
    "                  (\\n, \\t, \\\\, \\xHH)\n"
    "  -0              end each body with a NUL byte instead of a line break,\n"
    "                  bytes unchanged (implies --raw); a body that holds a NUL\n"
    "                  byte itself is refused and left in the queue\n"
    "  --json          one JSON object per line and message: file_set, offset,\n"
    "                  length, encoding (\"text\" for valid UTF-8, else \"base64\"),\n"
    "                  body, attachment and attachment_path (null without one)\n"
    "  --out-dir D     write each body to its own file in D (made if missing),\n"
    "                  named by a nine-digit sequence number that continues after\n"
    "                  the highest already there, and print the file's path\n"
    "  -q              print no count at the end (failures are still reported)\n"
    "\n"
    "The number of messages received goes to standard error at the end. When\n"
    "the reader passed over damaged bytes in the store, it says how many there,\n"
    "after delivering what it could. Before it ends, it gives the archiver a\n"
    "few seconds to move the file sets the reader has finished.\n"
    "\n"
    "Exit code 0 when every message asked for was written and consumed\n"
    "(including an empty queue, and --follow or --timeout ended by Ctrl+C or\n"
    "SIGTERM), 1 on a failure, on damaged bytes passed over, or when stopped\n"
    "early by a signal without --follow, 2 for a usage error.\n";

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
  explicit Progress(bool quiet) : shown_on_terminal_(!quiet && host::IsTerminal(stderr)) {}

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
  if (!args.Parse("send", words, {"--attach", "--file"}, {"--new-file-set", "-0", "-q"})) {
    return kUsage;
  }
  if (args.help()) {
    std::fputs(kSendHelp, stdout);
    return kOk;
  }
  if (args.positional().empty()) return UsageError("send", "give the queue directory");
  const std::string dir = QueueDirArgument(args.positional()[0]);
  const std::vector<std::string> texts(args.positional().begin() + 1, args.positional().end());
  const std::vector<std::string> files = args.Values("--file");
  const bool nul = args.Has("-0");
  const bool quiet = args.Has("-q");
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
      if (!quiet) std::fprintf(stderr, "started a new file set\n");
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
  Progress progress(quiet);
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
  if (skipped > 0 && !quiet) {
    std::fprintf(stderr, "skipped %ld empty %s%s: the queue holds no empty messages\n", skipped,
                 source == Source::Lines ? "line" : "message", skipped == 1 ? "" : "s");
  }
  CloseQueue(QUORVEL_INPUT);
  if (g_interrupted.load() && result == kOk) {
    std::fprintf(stderr, "quorvel send: %s after storing %ld message%s in %s\n",
                 StopReason().c_str(), sent, sent == 1 ? "" : "s", dir.c_str());
    return kFailure;
  }
  // The count goes to standard error, as receive's does, so that standard
  // output carries nothing but what a command is asked for.
  if ((!rollover_alone || sent > 0) && !quiet) {
    std::fprintf(stderr, "sent %ld message%s to %s\n", sent, sent == 1 ? "" : "s", dir.c_str());
  }
  return result;
}

namespace {

// The messages --peek shows: read from the store files under the queue's
// lock with the reader's own rule, from where the next Dequeue reads, so
// that nothing is taken and no side of the queue is opened.
struct PeekResult {
  std::vector<StoredMessage> messages;
  std::int64_t passed_over = 0;
  std::string problem;
};

PeekResult PeekMessages(const std::string& dir, long limit) {
  PeekResult result;
  QueueLock lock(dir, 10000);
  if (!lock.held()) {
    result.problem = "the queue's lock could not be taken";
    return result;
  }
  const StoreSnapshot snapshot = ReadSnapshot(dir);
  std::string set_no;
  std::int64_t offset = 0;
  if (!snapshot.writer.present) return result;  // nothing was ever sent
  if (!ReaderStart(snapshot, &set_no, &offset)) {
    result.problem =
        "the reader's position cannot be read ('quorvel repair " + dir + "' shows why)";
    return result;
  }
  const std::string& last = snapshot.writer.file_no;
  for (const LiveSet& set : snapshot.live) {
    if (set.file_no < set_no || (snapshot.writer.valid && set.file_no > last)) continue;
    std::string data;
    if (!set.has_data || !ReadWholeFile(store::DataPath(dir, set.file_no), &data)) continue;
    const std::int64_t from = set.file_no == set_no ? offset : 0;
    for (StoredMessage& message :
         MessagesOf(set.file_no, data, from, ReadableEnd(set), &result.passed_over)) {
      if (static_cast<long>(result.messages.size()) >= limit) return result;
      result.messages.push_back(std::move(message));
    }
  }
  return result;
}

OutgoingMessage Outgoing(const StoredMessage& message) {
  OutgoingMessage out;
  out.body = message.body;
  out.attach_field = message.attach_field;
  out.file_set = message.file_set;
  out.offset = message.offset;
  return out;
}

// Follows the reader's position from message to message, to tell where
// each one lay and how many damaged bytes the reader passed over on its way.
class PositionTracker {
 public:
  explicit PositionTracker(const std::string& dir) : dir_(dir) {
    known_ = ReaderPosition(dir_, &set_, &offset_);
  }

  // After a message of `length` bytes was consumed: where its record began
  // (with the set in `set`), or -1 when the position is not known.
  std::int64_t Consumed(int length, std::string* set) {
    std::string now_set;
    std::int64_t now = 0;
    const bool now_known = ReaderPosition(dir_, &now_set, &now);
    std::int64_t begin = -1;
    if (now_known) {
      begin = now - store::RecordSize(length);
      if (known_ && now_set == set_ && begin > offset_) passed_over_ += begin - offset_;
      *set = now_set;
    }
    known_ = now_known;
    set_ = now_set;
    offset_ = now;
    return begin;
  }

  // After the reader moved to another set: what it left unread at the end
  // of the old one was damage.
  void Moved() {
    moved_ = true;
    if (known_) {
      const std::int64_t end = PublishedEnd(dir_, set_);
      if (end > offset_) passed_over_ += end - offset_;
    }
    known_ = ReaderPosition(dir_, &set_, &offset_);
  }

  // Where the record of the message the reader has just handed out (not
  // consumed yet) begins: the first record at or after the reader's
  // position, found in the set's data file, which is read once per set and
  // then only where it has grown. -1 when it cannot be told.
  std::int64_t Locate(const std::string& body, std::string* set) {
    if (!known_) return -1;
    if (data_set_ != set_) {
      data_set_ = set_;
      data_.clear();
    }
    for (int round = 0; round < 2; ++round) {
      const std::int64_t size = static_cast<std::int64_t>(data_.size());
      store::RecordHeader header;
      const std::int64_t found = store::FindRecord(data_.data(), size, offset_, &header);
      if (found >= 0 && header.body_length == static_cast<int>(body.size()) &&
          data_.compare(static_cast<std::size_t>(found + store::kHeaderLength), body.size(),
                        body) == 0) {
        *set = set_;
        return found;
      }
      if (round == 0 && !ReadDataTail()) break;
    }
    return -1;
  }

  std::int64_t passed_over() const { return passed_over_; }
  bool moved() const { return moved_; }

 private:
  // Appends what the data file holds beyond the part already read.
  bool ReadDataTail() {
    std::ifstream in(store::DataPath(dir_, data_set_), std::ios::binary);
    if (!in) return false;
    in.seekg(static_cast<std::streamoff>(data_.size()));
    if (!in) return false;
    data_.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  }

  std::string dir_;
  bool moved_ = false;
  std::string data_set_;
  std::string data_;
  bool known_ = false;
  std::string set_;
  std::int64_t offset_ = 0;
  std::int64_t passed_over_ = 0;
};

// Waits, a few seconds at most, until the archiver has moved every set that
// the reader has left, so that a short run does not leave them in the
// directory until the next consumer opens. The archiver makes a pass about
// once a second and moves every finished set in it.
void WaitForArchiver(const std::string& dir) {
  const std::int64_t deadline = host::NowNs() + std::int64_t{3000} * 1000000;
  for (;;) {
    std::string reader;
    if (!ReadWholeFile(store::FileNoPath(dir, store::kOutSide), &reader)) return;
    bool left_behind = false;
    for (const std::string& name : platform::Current().FindFiles(dir + store::kOutPtrPattern)) {
      if (store::FileNoOfListedName(name, store::kOutSide) < reader) left_behind = true;
    }
    if (!left_behind || host::NowNs() >= deadline || g_interrupted.load()) return;
    host::SleepMs(50);
  }
}

// Says how much damage a reading passed over; the exit code it deserves.
int ReportPassedOver(const std::string& dir, std::int64_t bytes, int result) {
  if (bytes <= 0) return result;
  std::fprintf(stderr,
               "quorvel receive: passed over %lld damaged byte%s in the store after delivering "
               "what could be read; 'quorvel check %s' shows where\n",
               static_cast<long long>(bytes), bytes == 1 ? "" : "s", dir.c_str());
  return kFailure;
}

}  // namespace

int ReceiveCommand(const Words& words) {
  Args args;
  if (!args.Parse("receive", words, {"--count", "--out-dir", "--timeout"},
                  {"--peek", "--follow", "--attachments", "--raw", "-0", "--json", "-q"})) {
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
  std::int64_t timeout_ms = -1;
  if (args.Has("--timeout") && !ParseDuration(args.Value("--timeout"), 0, &timeout_ms)) {
    return UsageError("receive",
                      "--timeout needs a number of seconds, such as 30 or 0.5 (or 5m, 2h)");
  }
  const bool peek = args.Has("--peek");
  const bool follow = args.Has("--follow") || timeout_ms >= 0;
  const bool quiet = args.Has("-q");
  if (peek && follow) {
    return UsageError("receive", "--peek looks once; --follow and --timeout do not go with it");
  }
  OutputOptions options;
  int exit_code = kOk;
  if (!ParseOutputOptions("receive", args, &options, &exit_code)) return exit_code;
  const std::string dir = QueueDirArgument(args.positional()[0]);
  if (!RequireQueueDir(dir)) return kFailure;
  if (ClosedStandardStreams() & 2) {
    return Failure("standard output is closed, so no message can be written out; none was taken");
  }
  MessageWriter writer(options, store::AttachmentDir(dir));
  std::string problem;
  if (!writer.Prepare(&problem)) return Failure(problem);

  if (peek) {
    const PeekResult looked = PeekMessages(dir, limit < 0 ? 1 : limit);
    if (!looked.problem.empty())
      return Failure("cannot look at the queue in " + dir + ": " + looked.problem);
    long shown = 0;
    for (const StoredMessage& message : looked.messages) {
      if (!writer.Write(Outgoing(message), &problem)) {
        return Failure("message " + std::to_string(shown + 1) + " " + problem);
      }
      ++shown;
    }
    if (!quiet) {
      std::fprintf(stderr, "peeked at %ld message%s\n", shown, shown == 1 ? "" : "s");
    }
    return ReportPassedOver(dir, looked.passed_over, kOk);
  }

  host::OnInterrupt(OnCtrlC);
  if (OpenSide(dir, QUORVEL_OUTPUT) != kOk) return kFailure;

  const std::string reader_file = store::FileNoPath(dir, store::kOutSide);
  std::vector<char> buffer(QUORVEL_BUFFER_SIZE);
  std::vector<char> again(QUORVEL_BUFFER_SIZE);
  char name[QUORVEL_ATTACH_NAME_SIZE];
  char name_again[QUORVEL_ATTACH_NAME_SIZE];
  long received = 0;
  int result = kOk;
  bool timed_out = false;
  std::string reader_before;
  ReadWholeFile(reader_file, &reader_before);
  PositionTracker position(dir);
  std::int64_t last_arrival = host::NowNs();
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
        position.Moved();
        continue;
      }
      if (!follow) break;
      int pause = 100;
      if (timeout_ms >= 0) {
        const std::int64_t left = timeout_ms - (host::NowNs() - last_arrival) / 1000000;
        if (left <= 0) {
          timed_out = true;
          break;
        }
        pause = static_cast<int>(std::min<std::int64_t>(left, pause));
      }
      host::SleepMs(pause);
      continue;
    }
    if (code != QUORVEL_OK) {
      result = LibraryFailure("reading the next message failed: " + ResultText(code),
                              "'quorvel check " + dir + "' tells whether the store is damaged.");
      break;
    }
    OutgoingMessage message;
    message.body.assign(buffer.data(), static_cast<std::size_t>(length));
    if (name[0] != '\0') message.attach_field = name;
    const long number = received + 1;
    // A JSON line says where the message lies before it is consumed.
    if (options.json) message.offset = position.Locate(message.body, &message.file_set);
    if (!writer.Write(message, &problem)) {
      result = Failure("message " + std::to_string(number) + " " + problem +
                           "; it stays in the queue" + so_far(),
                       options.nul && problem.find("NUL") != std::string::npos
                           ? "Receive it with --out-dir D, which writes each body to a file."
                           : "");
      break;
    }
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
    std::string set;
    position.Consumed(length, &set);
    received = number;
    last_arrival = host::NowNs();
  }
  // The archiver moves the sets the reader has left a moment after it
  // leaves them; a short run would otherwise end before it and leave them
  // in the directory until the next consumer opens.
  if (position.moved()) WaitForArchiver(dir);
  CloseQueue(QUORVEL_OUTPUT);
  if (result != kOk) return ReportPassedOver(dir, position.passed_over(), result);
  const bool stopped = g_interrupted.load();
  if (!quiet) {
    std::string why;
    if (stopped) why = " (" + StopReason() + ")";
    if (timed_out) {
      const std::string span = args.Value("--timeout");
      const bool bare = !span.empty() && span.back() >= '0' && span.back() <= '9';
      why = " (nothing arrived for " + span + (bare ? " seconds)" : ")");
    }
    std::fprintf(stderr, "received %ld message%s%s\n", received, received == 1 ? "" : "s",
                 why.c_str());
  }
  // A signal is how --follow ends; without --follow it stopped early. A
  // count that a time-out cut short was not met.
  int code = stopped && !follow ? kFailure : kOk;
  if (timed_out && limit > 0 && received < limit) {
    if (quiet) {
      std::fprintf(stderr, "quorvel receive: %ld of %ld messages arrived before the time-out\n",
                   received, limit);
    }
    code = kFailure;
  }
  return ReportPassedOver(dir, position.passed_over(), code);
}

}  // namespace tool
}  // namespace quorvel

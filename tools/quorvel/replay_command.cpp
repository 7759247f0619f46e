// replay: the archived file sets read again, in order, with the reader's
// own record rule: printed as receive prints messages, or enqueued into
// another queue with their attachments. The archive is the queue's memory
// of what was delivered; replay is how an operator gets at it. It never
// writes into DIR and opens no side of it.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "host/host.h"
#include "message_output.h"
#include "platform/platform.h"
#include "quorvel.h"
#include "store/formats.h"
#include "store_reader.h"

namespace quorvel {
namespace tool {
namespace {

const char kReplayHelp[] =
    "Usage: quorvel replay DIR [--from FILESET] [--to FILESET] [--into DIR2]\n"
    "                      [--attachments] [--raw] [-0] [--json] [--out-dir D] [-q]\n"
    "\n"
    "Reads the archived file sets of DIR (its Archive folder) in order, with the\n"
    "same record rule as the reader, up to each set's published end, and prints\n"
    "their messages as 'quorvel receive' does, with the same options. Nothing in\n"
    "DIR is changed.\n"
    "\n"
    "  --from FILESET  start at this file set (twelve digits, as in the names)\n"
    "  --to FILESET    end with this file set\n"
    "  --into DIR2     send the messages into the queue DIR2 instead, each with\n"
    "                  its attachment (copied from DIR's Attachment folder)\n"
    "  --attachments, --raw, -0, --json, --out-dir D\n"
    "                  as for receive\n"
    "  -q              print no count at the end\n"
    "\n"
    "The number of messages replayed goes to standard error at the end.\n"
    "\n"
    "Exit code 0 when every message was written or sent, 1 when one was not,\n"
    "an attachment copy is missing, damaged bytes were passed over, or DIR is not\n"
    "a queue directory, 2 for a usage error.\n";

// Fixed length and digits only, so that comparing two numbers as strings gives the same order as
// comparing them as numbers. The --from and --to checks and the sorting in ArchivedDataSets lean
// on this.
bool IsFileNo(const std::string& text) {
  return text.size() == static_cast<std::size_t>(store::kFileNoLength) &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

// The file numbers of the archived sets with a data file, oldest first.
std::vector<std::string> ArchivedDataSets(const std::string& dir) {
  // The set sorts the numbers and drops duplicates, so the order in which FindFiles lists the
  // folder does not matter.
  std::set<std::string> sets;
  const std::string head = store::kDataPrefix;
  for (const std::string& name :
       platform::Current().FindFiles(store::ArchiveDir(dir) + "DATA*.ARC")) {
    // The star in the pattern takes any run of characters. The length must be the prefix, the
    // number and the four characters of ".ARC", so a name with something between number and ending
    // is passed over, and substr below stays within the name.
    if (name.size() != head.size() + store::kFileNoLength + 4) continue;
    const std::string file_no = name.substr(head.size(), store::kFileNoLength);
    if (IsFileNo(file_no)) sets.insert(file_no);
  }
  return std::vector<std::string>(sets.begin(), sets.end());
}

}  // namespace

int ReplayCommand(const Words& words) {
  Args args;
  if (!args.Parse("replay", words, {"--from", "--to", "--into", "--out-dir"},
                  {"--attachments", "--raw", "-0", "--json", "-q"})) {
    return kUsage;
  }
  if (args.help()) {
    std::fputs(kReplayHelp, stdout);
    return kOk;
  }
  if (args.positional().size() != 1) return UsageError("replay", "give exactly one directory");
  for (const char* option : {"--from", "--to"}) {
    // Checked here because the range tests further down compare plain strings: a short "2027"
    // would sort after every set of 2026 without being a set's number.
    if (args.Has(option) && !IsFileNo(args.Value(option))) {
      return UsageError("replay", std::string(option) +
                                      " needs a file set number of twelve digits, such as "
                                      "202612250000");
    }
  }
  const std::string from = args.Value("--from");
  // The default is the highest twelve-digit number, so without --to no set lies beyond the range.
  const std::string to = args.Value("--to", "999999999999");
  if (from > to) return UsageError("replay", "--from names a later file set than --to");
  const bool into = args.Has("--into");
  OutputOptions options;
  int exit_code = kOk;
  if (!ParseOutputOptions("replay", args, &options, &exit_code)) return exit_code;
  if (into && (args.Has("--out-dir") || options.raw || options.json || options.attachments)) {
    return UsageError("replay", "--into sends the messages on; the output options do not apply");
  }
  const bool quiet = args.Has("-q");
  const std::string dir = QueueDirArgument(args.positional()[0]);
  if (!RequireQueueDir(dir)) return kFailure;
  std::string target;
  if (into) {
    target = QueueDirArgument(args.Value("--into"));
    if (!RequireQueueDir(target)) return kFailure;
    std::string a;
    std::string b;
    // Compares full paths, so that "q" and "./q" count as one queue. Names that differ only in
    // case are taken as the same too, which at worst refuses a replay. When either path cannot be
    // resolved, the two count as different.
    const bool same = platform::Current().FullPathName(dir, &a, nullptr) &&
                      platform::Current().FullPathName(target, &b, nullptr) &&
                      store::CompareNoCase(a, b) == 0;
    if (same) return UsageError("replay", "--into names DIR itself; give another queue");
  } else if (ClosedStandardStreams() & 2) {
    // Asked only without --into, since messages sent to another queue do not pass through standard
    // output.
    return Failure("standard output is closed, so no message can be written out");
  }

  // FindFiles hands back names and no error, so without this test an unreadable archive could pass
  // for an empty one and end as a replay of 0 messages with exit code 0.
  if (!CanList(store::ArchiveDir(dir))) {
    return Failure("the Archive folder " + store::ArchiveDir(dir) + " cannot be read",
                   "Check its permissions, or run the command as the queue's owner.");
  }
  const std::string attachments = store::AttachmentDir(dir);
  // Built in both modes, but prepared and written to only when there is no --into.
  MessageWriter writer(options, attachments);
  std::string problem;
  if (!into && !writer.Prepare(&problem)) return Failure(problem);
  // Enqueue takes no queue argument: it sends to the queue opened here. From this point on a
  // failure sets result and breaks instead of returning, so that CloseQueue below is reached.
  if (into && OpenQueue(target.c_str(), QUORVEL_INPUT) != QUORVEL_OK) {
    return LibraryFailure("the input side of the queue in " + target + " cannot be opened",
                          "Check that the directory and its files are writable.");
  }

  long replayed = 0;
  std::int64_t passed_over = 0;
  int result = kOk;
  for (const std::string& file_no : ArchivedDataSets(dir)) {
    // Both ends are included: the same set for --from and --to replays just that set.
    if (file_no < from || file_no > to) continue;
    std::string data;
    std::int64_t end = 0;
    // A set that cannot be read ends the replay. Going on with the next one would leave a gap in
    // the middle of the order.
    if (!ReadSetData(dir, file_no, &data, &end)) {
      result = Failure("the archived data of file set " + file_no + " cannot be read");
      break;
    }
    for (const StoredMessage& message : MessagesOf(file_no, data, 0, end, &passed_over)) {
      const std::string where =
          "message at offset " + std::to_string(message.offset) + " of file set " + file_no;
      if (into) {
        const std::string name = TrimAttachName(message.attach_field);
        const std::string copy = attachments + name;
        // Looked at before Enqueue, so that the error can name the attachment. An empty name means
        // no attachment; without that test, copy would be the folder itself and every plain
        // message would fail here.
        if (!name.empty() && (host::FileSize(copy) < 0 || host::IsDirectory(copy))) {
          result = Failure("the attachment " + name + " of the " + where + " is no longer in " +
                           attachments + "; " + std::to_string(replayed) +
                           " messages were sent before it");
          break;
        }
        // The body goes as pointer and length, so zero bytes inside it do not cut it short.
        const int code = Enqueue(message.body.data(), static_cast<int>(message.body.size()), 0,
                                 name.empty() ? nullptr : copy.c_str());
        if (code != QUORVEL_OK) {
          result = LibraryFailure("the " + where + " could not be stored in " + target + " (" +
                                  ResultText(code) + "); " + std::to_string(replayed) +
                                  " messages were sent before it");
          break;
        }
      } else {
        OutgoingMessage out;
        out.body = message.body;
        out.attach_field = message.attach_field;
        out.file_set = message.file_set;
        out.offset = message.offset;
        // On failure the text in problem is set right behind "message at offset N of file set X",
        // so it has to read as the rest of that sentence.
        if (!writer.Write(out, &problem)) {
          result = Failure("the " + where + " " + problem + "; " + std::to_string(replayed) +
                           " messages were written before it");
          break;
        }
      }
      // Counted only once the message has gone out. A failure at the fourth message thus reports 3
      // before it, which tells the operator where the replay stopped.
      ++replayed;
    }
    // The breaks above leave only the loop over one set's messages; this one ends the loop over
    // the sets.
    if (result != kOk) break;
  }
  if (into) CloseQueue(QUORVEL_INPUT);
  // Goes to standard error so that the count does not mix with the messages on standard output.
  // After a failure it is left out, since the error has already given the number.
  if (result == kOk && !quiet) {
    std::fprintf(stderr, "replayed %ld message%s%s%s\n", replayed, replayed == 1 ? "" : "s",
                 into ? " into " : "", into ? target.c_str() : "");
  }
  // Damaged bytes make the exit code 1 even when each message found was sent or printed, and -q
  // does not silence this line.
  if (passed_over > 0) {
    std::fprintf(stderr,
                 "quorvel replay: passed over %lld damaged byte%s in the archived sets, as a "
                 "reader would have\n",
                 static_cast<long long>(passed_over), passed_over == 1 ? "" : "s");
    return kFailure;
  }
  return result;
}

}  // namespace tool
}  // namespace quorvel

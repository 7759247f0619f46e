// status and check: read-only looks at a queue directory. Neither opens a
// side of the queue; both read the store files directly while holding the
// queue's lock, so that a producer or consumer at work never shows them a
// half-finished step.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "store/formats.h"
#include "store_reader.h"

namespace quorvel {
namespace tool {
namespace {

const char kStatusHelp[] =
    "Usage: quorvel status DIR\n"
    "\n"
    "Shows where the writer and the reader are (file set and offset), how many\n"
    "messages and bytes wait for the reader, how many file sets are live and\n"
    "archived, the size of the attachment folder, and whether the writer has\n"
    "finished its current file set. Changes nothing: it opens no side of the\n"
    "queue and only reads the store files, under the queue's lock.\n";

const char kCheckHelp[] =
    "Usage: quorvel check DIR\n"
    "\n"
    "Reads every control file and every record of every live file set and\n"
    "reports what a reader would stumble over: damaged byte ranges (which a\n"
    "reader skips), records beyond the published end of a data file, a reader\n"
    "ahead of the writer, missing files of a file set, malformed control files.\n"
    "Changes nothing.\n"
    "\n"
    "Exit code 0 when the store is clean, 1 when something was found, 2 for a\n"
    "usage error (including a directory that is not a queue directory).\n";

// How long an inspection waits for a producer or consumer to let go of the
// lock; they hold it for milliseconds, so this only matters when one hangs.
constexpr int kLockPatienceMs = 10000;

std::string Plural(long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string Range(std::int64_t begin, std::int64_t end) {
  return "bytes " + std::to_string(begin) + "-" + std::to_string(end - 1) + " (" +
         Plural(static_cast<long>(end - begin), "byte", "bytes") + ")";
}

bool ParseDirArgument(const char* command, const Words& words, const char* help, std::string* dir,
                      int* exit_code) {
  Args args;
  if (!args.Parse(command, words, {}, {})) {
    *exit_code = kUsage;
    return false;
  }
  if (args.help()) {
    std::fputs(help, stdout);
    *exit_code = kOk;
    return false;
  }
  if (args.positional().size() != 1) {
    *exit_code = UsageError(command, "give exactly one directory");
    return false;
  }
  *dir = QueueDirArgument(args.positional()[0]);
  return true;
}

void WarnWithoutLock(const QueueLock& lock) {
  if (!lock.held()) {
    std::fprintf(stderr,
                 "quorvel: warning: the queue's lock could not be taken; the figures may be "
                 "mid-change if a producer or consumer is at work\n");
  }
}

// The figures of what waits for the reader: from its position in its own
// set, and whole sets after it up to the writer's.
struct Backlog {
  long messages = 0;
  std::int64_t bytes = 0;
};

Backlog WaitingFor(const std::string& dir, const StoreSnapshot& snapshot) {
  Backlog backlog;
  const std::string& reader = snapshot.reader.file_no;
  const std::string& writer = snapshot.writer.file_no;
  for (const LiveSet& set : snapshot.live) {
    if (set.file_no < reader || set.file_no > writer || !set.in.present) continue;
    const std::int64_t from = set.file_no == reader && set.out.present ? set.out.offset : 0;
    const std::int64_t end = set.in.offset;
    if (end <= from) continue;
    backlog.bytes += end - from;
    std::string data;
    if (ReadWholeFile(store::DataPath(dir, set.file_no), &data)) {
      backlog.messages += CountRecords(ScanRecords(data, from), end);
    }
  }
  return backlog;
}

// What check finds, with the exit code it leads to.
class Findings {
 public:
  void Damage(const std::string& text) {
    std::printf("DAMAGE  %s\n", text.c_str());
    ++damage_;
  }
  void Note(const std::string& text) { std::printf("note    %s\n", text.c_str()); }
  int damage() const { return damage_; }

 private:
  int damage_ = 0;
};

void CheckFileNoFile(const char* name, const FileNoFile& file, bool needed, Findings* findings) {
  if (!file.present) {
    if (needed) findings->Damage(std::string(name) + " is missing");
    return;
  }
  if (!file.readable) {
    findings->Damage(std::string(name) + " exists but cannot be read");
    return;
  }
  if (!file.valid) {
    findings->Damage(std::string(name) + " does not hold exactly twelve digits (" +
                     Plural(static_cast<long>(file.bytes.size()), "byte", "bytes") + ": '" +
                     EscapeBody(file.bytes) + "')");
  }
}

void CheckPtrFile(const std::string& name, const PtrFile& file, Findings* findings) {
  if (file.present && !file.readable) {
    findings->Damage(name + " exists but cannot be read");
    return;
  }
  if (file.present && !file.valid) {
    findings->Damage(name + " is not a proper pointer record ('" + EscapeBody(file.bytes) +
                     "'; twelve bytes are expected: a right-aligned offset and a flag 0 or 1)");
  }
}

// The records and damage of one live set's DATA file, measured against the
// published end (the PTRIN offset) and the reader's position.
void CheckData(const std::string& dir, const LiveSet& set, Findings* findings) {
  std::string data;
  if (!ReadWholeFile(store::DataPath(dir, set.file_no), &data)) {
    findings->Damage("DATA" + set.file_no + ".DAT cannot be read");
    return;
  }
  const std::string label = "file set " + set.file_no + ": ";
  const std::int64_t size = static_cast<std::int64_t>(data.size());
  const std::int64_t end = set.in.offset;
  const std::vector<Segment> segments = ScanRecords(data, 0);
  if (end > size) {
    findings->Damage(label + "the published end " + std::to_string(end) +
                     " lies beyond the data file's " +
                     Plural(static_cast<long>(size), "byte", "bytes"));
  }

  long beyond_records = 0;
  std::int64_t beyond_begin = -1;
  std::int64_t beyond_end = -1;
  bool boundary_at_end = end == 0 || end >= size;
  for (const Segment& segment : segments) {
    if (segment.begin == end || segment.end == end) boundary_at_end = true;
    if (segment.kind == Segment::kDamage && segment.begin < end) {
      findings->Damage(label + "damaged " + Range(segment.begin, std::min(segment.end, end)) +
                       ": a reader skips them");
    }
    if (segment.begin >= end) {
      if (segment.kind == Segment::kRecord) {
        ++beyond_records;
        if (beyond_begin < 0) beyond_begin = segment.begin;
        beyond_end = segment.end;
      } else {
        findings->Damage(label + "damaged " + Range(segment.begin, segment.end) +
                         " beyond the published end " + std::to_string(end) +
                         " (an append that did not finish); a reader never reads them, and the "
                         "next append cuts them off");
      }
    }
  }
  if (!boundary_at_end) {
    findings->Damage(label + "the published end " + std::to_string(end) +
                     " lies inside a record or a damaged range");
  }
  if (beyond_records > 0) {
    const std::string what = Plural(beyond_records, "record", "records") + " (" +
                             Range(beyond_begin, beyond_end) + ") beyond the published end " +
                             std::to_string(end);
    if (set.in.flag == 1) {
      findings->Damage(label + what + ": the writer has left this set, so they are never " +
                       "delivered");
    } else {
      findings->Damage(label + what + ": written by an append that was never acknowledged; " +
                       "a reader never delivers them, and the next append cuts them off");
    }
  }

  if (!set.out.present) return;
  const std::int64_t position = set.out.offset;
  if (position > end) {
    findings->Damage(label + "the reader's position " + std::to_string(position) +
                     " lies beyond the writer's published end " + std::to_string(end) +
                     " (the reader is ahead of the writer)");
    return;
  }
  bool at_boundary = position == 0 || position == end;
  for (const Segment& segment : segments) {
    if (segment.begin == position || segment.end == position) at_boundary = true;
  }
  if (!at_boundary) {
    const std::vector<Segment> from_reader = ScanRecords(data, position);
    std::string skipped;
    if (!from_reader.empty() && from_reader.front().kind == Segment::kDamage) {
      skipped = "; from there a reader skips " +
                Range(from_reader.front().begin, std::min(from_reader.front().end, end));
    }
    findings->Damage(label + "the reader's position " + std::to_string(position) +
                     " is not at the start of a record" + skipped);
  }
}

}  // namespace

int StatusCommand(const Words& words) {
  std::string dir;
  int exit_code = kOk;
  if (!ParseDirArgument("status", words, kStatusHelp, &dir, &exit_code)) return exit_code;
  if (!RequireQueueDir(dir)) return kFailure;

  StoreSnapshot snapshot;
  Backlog backlog;
  {
    QueueLock lock(dir, kLockPatienceMs);
    WarnWithoutLock(lock);
    snapshot = ReadSnapshot(dir);
    if (snapshot.writer.readable && snapshot.reader.readable) backlog = WaitingFor(dir, snapshot);
  }

  std::printf("queue directory:      %s\n", dir.c_str());
  const LiveSet* writer =
      snapshot.writer.present ? snapshot.Find(snapshot.writer.file_no) : nullptr;
  if (!snapshot.writer.present) {
    std::printf("writer:               not started (no NOIN.DAT yet)\n");
  } else if (!snapshot.writer.readable) {
    std::printf("writer:               NOIN.DAT cannot be read ('quorvel check' says more)\n");
  } else {
    std::printf("writer file set:      %s\n", snapshot.writer.file_no.c_str());
    if (writer != nullptr && writer->in.present) {
      std::printf("writer offset:        %ld\n", static_cast<long>(writer->in.offset));
      std::printf("writer set finished:  %s\n", writer->in.flag == 1 ? "yes" : "no");
    } else {
      std::printf("writer offset:        unknown (its PTRIN file is missing)\n");
    }
  }
  const LiveSet* reader =
      snapshot.reader.present ? snapshot.Find(snapshot.reader.file_no) : nullptr;
  if (!snapshot.reader.present) {
    std::printf("reader:               not started (no NOOUT.DAT yet)\n");
  } else if (!snapshot.reader.readable) {
    std::printf("reader:               NOOUT.DAT cannot be read ('quorvel check' says more)\n");
  } else {
    std::printf("reader file set:      %s\n", snapshot.reader.file_no.c_str());
    if (reader != nullptr && reader->out.present) {
      std::printf("reader offset:        %ld\n", static_cast<long>(reader->out.offset));
    } else {
      std::printf("reader offset:        unknown (its PTROUT file is missing)\n");
    }
  }
  if (snapshot.writer.readable && snapshot.reader.readable) {
    std::printf("messages waiting:     %ld\n", backlog.messages);
    std::printf("bytes waiting:        %lld\n", static_cast<long long>(backlog.bytes));
  }
  std::printf("live file sets:       %zu\n", snapshot.live.size());
  std::printf("archived file sets:   %zu\n", snapshot.archived.size());
  std::printf("attachment folder:    %s, %lld bytes\n",
              Plural(snapshot.attachment_files, "file", "files").c_str(),
              static_cast<long long>(snapshot.attachment_bytes));
  return kOk;
}

int CheckCommand(const Words& words) {
  std::string dir;
  int exit_code = kOk;
  if (!ParseDirArgument("check", words, kCheckHelp, &dir, &exit_code)) return exit_code;
  std::string problem;
  std::string fix;
  if (!CheckQueueDir(dir, &problem, &fix)) {
    std::fprintf(stderr, "quorvel check: %s\n  %s\n", problem.c_str(), fix.c_str());
    return kUsage;
  }

  Findings findings;
  QueueLock lock(dir, kLockPatienceMs);
  WarnWithoutLock(lock);
  const StoreSnapshot snapshot = ReadSnapshot(dir);
  const bool has_sets = !snapshot.live.empty();
  CheckFileNoFile("NOIN.DAT", snapshot.writer, has_sets, &findings);
  CheckFileNoFile("NOOUT.DAT", snapshot.reader, false, &findings);
  for (const std::string& stray : snapshot.strays) {
    findings.Damage(stray +
                    " matches the store's file patterns but names no file set; the "
                    "reader's listing would take it for one");
  }

  const std::string& writer = snapshot.writer.file_no;
  const std::string& reader = snapshot.reader.file_no;
  if (snapshot.writer.present && snapshot.writer.valid && snapshot.reader.present &&
      snapshot.reader.valid && reader > writer) {
    findings.Damage("the reader's file set " + reader + " is after the writer's " + writer +
                    " (the reader is ahead of the writer)");
  }
  if (snapshot.writer.valid && snapshot.Find(writer) == nullptr) {
    findings.Damage("the writer's file set " + writer + " (named in NOIN.DAT) has no files");
  }
  if (snapshot.reader.valid && snapshot.Find(reader) == nullptr) {
    findings.Damage("the reader's file set " + reader + " (named in NOOUT.DAT) has no files");
  }

  for (const LiveSet& set : snapshot.live) {
    const std::string& no = set.file_no;
    CheckPtrFile("PTRIN" + no + ".DAT", set.in, &findings);
    CheckPtrFile("PTROUT" + no + ".DAT", set.out, &findings);
    const bool archiving = snapshot.archived.count(no) > 0;
    if (!set.in.present || !set.has_data) {
      const std::string missing = !set.in.present && !set.has_data ? "PTRIN and DATA files"
                                  : !set.in.present                ? "PTRIN file"
                                                                   : "DATA file";
      if (archiving) {
        // The archiver moves PTRIN, then DATA, then PTROUT; a set caught
        // between two moves has the rest in Archive.
        findings.Note("file set " + no + " is being archived: its " + missing +
                      " is already in Archive; the consumer's next archive pass moves the rest");
      } else {
        findings.Damage("file set " + no + " lacks its " + missing);
      }
      continue;
    }
    if (snapshot.reader.valid && no == reader && !set.out.present) {
      findings.Damage("file set " + no + " is the reader's but lacks its PTROUT file");
    }
    if (snapshot.reader.valid && no < reader && !set.out.present && !archiving) {
      findings.Damage("file set " + no + " is older than the reader's set " + reader +
                      " but was never read: its messages are not delivered");
    }
    if (snapshot.writer.valid && no > writer) {
      findings.Damage("file set " + no + " is newer than the writer's set " + writer);
    }
    if (snapshot.writer.valid && no < writer && set.in.flag != 1) {
      findings.Note("file set " + no + " is older than the writer's set but not marked finished");
    }
    CheckData(dir, set, &findings);
  }

  std::printf(
      "checked %s: %s, %s live, %s archived\n", dir.c_str(),
      findings.damage() == 0 ? "clean" : Plural(findings.damage(), "problem", "problems").c_str(),
      Plural(static_cast<long>(snapshot.live.size()), "file set", "file sets").c_str(),
      Plural(static_cast<long>(snapshot.archived.size()), "file set", "file sets").c_str());
  return findings.damage() == 0 ? kOk : kFailure;
}

}  // namespace tool
}  // namespace quorvel

// repair: puts the reader's position back where it can be proved when
// NOOUT.DAT or the reader's PTROUT file is damaged. The library refuses a
// reader position it cannot trust, rightly, and this is the operator's way
// out: it shows what it found and what it would write, and writes only when
// asked to with --yes. It only ever moves the reader back, never past a
// message it cannot show was consumed, so the price of a repair is that
// some messages may be delivered again, never that one is lost.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "platform/platform.h"
#include "store/formats.h"
#include "store_reader.h"

namespace quorvel {
namespace tool {
namespace {

const char kRepairHelp[] =
    "Usage: quorvel repair DIR [--yes]\n"
    "\n"
    "Looks at the reader's position (NOOUT.DAT and the PTROUT file of the set it\n"
    "names) and, when it is damaged, shows what is wrong and the position it\n"
    "would write instead: for a damaged offset, the last record boundary at or\n"
    "before it, or the start of the set when the offset is no position in the\n"
    "set's data at all; for a damaged NOOUT.DAT, the newest file set the reader\n"
    "has reached. It says how many messages may be delivered again. Nothing is\n"
    "written without --yes.\n"
    "\n"
    "  --yes     write the repaired position\n"
    "\n"
    "The repair takes the queue's lock and the one-consumer lock while it\n"
    "writes, and refuses while a consumer has the queue open. Producers may go\n"
    "on. It never runs by itself: neither the library nor any other command\n"
    "changes a damaged reader position.\n"
    "\n"
    "Exit code 0 when nothing is damaged or the repair was written, 1 when\n"
    "damage was found and not repaired (no --yes, a consumer attached, a file\n"
    "that cannot be read or written), 2 for a usage error.\n";

constexpr int kLockPatienceMs = 10000;

std::string Plural(long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string Quoted(const std::string& bytes) { return "'" + EscapeBody(bytes) + "'"; }

// One file to write, with the reason and the consequence.
struct Fix {
  std::string name;             // the file's name in the queue directory
  std::string problem;          // what is wrong with it now
  std::string bytes;            // what it gets
  std::string shown;            // the new value in words
  long again = 0;               // messages that may be delivered again
  bool again_is_bound = false;  // `again` is an upper bound, not an exact count
};

// What the repair found: the fixes, or a reason it cannot repair.
struct Plan {
  std::vector<Fix> fixes;
  std::string blocker;
};

// A proper offset field: blanks, then digits up to its end. Only such a
// field names a position; anything else in it is no number at all.
bool IsOffsetField(const std::string& field) {
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  if (i == field.size()) return false;
  for (; i < field.size(); ++i) {
    if (field[i] < '0' || field[i] > '9') return false;
  }
  return true;
}

// The reader's set after a damaged or missing NOOUT.DAT: the newest live set
// with a PTROUT file, since the reader makes that file when it reaches a set
// and the archiver removes the sets it has left; without any, the oldest set
// of the writer's, where a reader without state starts.
std::string ReaderSetFromFiles(const StoreSnapshot& snapshot) {
  for (auto it = snapshot.live.rbegin(); it != snapshot.live.rend(); ++it) {
    if (it->out.present) return it->file_no;
  }
  for (const LiveSet& set : snapshot.live) {
    if (set.in.present) return set.file_no;
  }
  return "";
}

// The reader's PTROUT file in `set`, checked against the records of the
// set's data; a fix when it is damaged.
bool PlanPtrOut(const std::string& dir, const LiveSet& set, bool must_exist, Plan* plan) {
  const std::string name = "PTROUT" + set.file_no + ".DAT";
  const PtrFile& out = set.out;
  if (!out.present && !must_exist) return true;
  if (out.present && !out.readable) {
    plan->blocker = name + " exists but cannot be read; check its permissions";
    return false;
  }
  std::string data;
  if (set.has_data && !ReadWholeFile(store::DataPath(dir, set.file_no), &data)) {
    plan->blocker = "DATA" + set.file_no + ".DAT exists but cannot be read";
    return false;
  }
  const std::int64_t end = std::min<std::int64_t>(ReadableEnd(set), data.size());
  data.resize(static_cast<std::size_t>(std::max<std::int64_t>(end, 0)));
  const std::vector<Segment> segments = ScanRecords(data, 0);
  const std::vector<std::int64_t> boundaries = RecordBoundaries(segments);

  // Whether the stored offset is a position inside the set's readable data
  // at all; only then is the boundary before it a provable place.
  const bool offset_readable = out.present && out.bytes.size() >= store::kPtrRecordLength &&
                               IsOffsetField(out.bytes.substr(0, store::kOffsetLength));
  std::string problem;
  std::int64_t target = 0;
  if (!out.present) {
    problem = "missing, although the reader's position needs it";
  } else if (!out.valid && !offset_readable) {
    problem = "not a pointer record (" + Quoted(out.bytes) +
              "; twelve bytes are expected: a right-aligned offset and a flag 0 or 1)";
  } else if (out.offset > end) {
    problem = "its offset " + std::to_string(out.offset) + " lies beyond the " +
              Plural(static_cast<long>(end), "byte", "bytes") + " a reader can read in the set";
  } else if (!out.valid) {
    problem = "not a proper pointer record (" + Quoted(out.bytes) +
              "), though its offset field holds a number";
    target = out.offset;
  } else if (!std::binary_search(boundaries.begin(), boundaries.end(),
                                 static_cast<std::int64_t>(out.offset))) {
    problem = "its offset " + std::to_string(out.offset) + " is not at the start of a record";
    target = out.offset;
  } else {
    return true;
  }
  // The last boundary at or before the stored offset.
  const auto after = std::upper_bound(boundaries.begin(), boundaries.end(), target);
  target = after == boundaries.begin() ? 0 : *(after - 1);

  Fix fix;
  fix.name = name;
  fix.problem = problem;
  const int flag = out.valid ? out.flag : 0;
  fix.bytes = store::FormatOffset(static_cast<long>(target)) + store::FormatFlag(flag);
  fix.shown = "offset " + std::to_string(target) +
              (target == 0 ? " (the start of the set)" : " (the start of a record)") + ", flag " +
              std::to_string(flag);
  // Records between the repaired position and the stored one were perhaps
  // consumed already; when the stored one means nothing, every record of the
  // set may come again.
  const bool known = offset_readable && out.offset >= 0 && out.offset <= end;
  const std::int64_t upto = known ? static_cast<std::int64_t>(out.offset) : end;
  for (const Segment& segment : segments) {
    if (segment.kind == Segment::kRecord && segment.begin >= target && segment.begin < upto) {
      ++fix.again;
    }
  }
  fix.again_is_bound = !known;
  plan->fixes.push_back(fix);
  return true;
}

Plan PlanRepair(const std::string& dir, const StoreSnapshot& snapshot) {
  Plan plan;
  const FileNoFile& reader = snapshot.reader;
  std::string set_no;
  if (reader.present && !reader.readable) {
    plan.blocker = "NOOUT.DAT exists but cannot be read; check its permissions";
    return plan;
  }
  const bool any_ptrout = std::any_of(snapshot.live.begin(), snapshot.live.end(),
                                      [](const LiveSet& set) { return set.out.present; });
  const bool named_set_exists = reader.valid && snapshot.Find(reader.file_no) != nullptr;
  if (reader.valid && (named_set_exists || !any_ptrout)) {
    set_no = reader.file_no;
  } else if (reader.present || any_ptrout) {
    // A missing NOOUT.DAT beside a reader's PTROUT file would make the next
    // consumer start again at the oldest set.
    set_no = ReaderSetFromFiles(snapshot);
    if (set_no.empty()) {
      plan.blocker = "NOOUT.DAT is damaged and no file set is left to point it at";
      return plan;
    }
    Fix fix;
    fix.name = store::kOutFileNoName;
    fix.problem = !reader.present ? "missing, while the reader has files in the directory"
                  : !reader.valid
                      ? "not a file set number of twelve digits (" + Quoted(reader.bytes) + ")"
                      : "it names the file set " + reader.file_no + ", which has no files";
    fix.bytes = set_no;
    fix.shown = "file set " + set_no +
                (snapshot.Find(set_no)->out.present ? " (the newest set the reader reached)"
                                                    : " (the oldest set, where a new reader "
                                                      "starts)");
    plan.fixes.push_back(fix);
  } else {
    // No reader yet: the first consumer starts at the oldest set.
    return plan;
  }
  const LiveSet* set = snapshot.Find(set_no);
  if (set == nullptr) return plan;
  // A NOOUT.DAT of its own naming a set without a PTROUT file is a reader
  // stopped while moving on, which the library resumes at the set's start.
  const bool must_exist = !plan.fixes.empty();
  PlanPtrOut(dir, *set, must_exist, &plan);
  return plan;
}

// Writes a control file whole, made as the library makes its files.
bool WriteControlFile(const std::string& path, const std::string& bytes) {
  platform::Platform& os = platform::Current();
  const platform::FileHandle file = os.OpenFile(path, platform::Disposition::CreateAlways);
  if (file == platform::kInvalidFile) return false;
  const int size = static_cast<int>(bytes.size());
  const bool written = os.WriteAt(file, 0, bytes.data(), size) == size && os.FlushFile(file);
  os.CloseFile(file);
  return written;
}

void PrintPlan(const Plan& plan, bool yes) {
  for (const Fix& fix : plan.fixes) {
    std::printf("%s: %s\n", fix.name.c_str(), fix.problem.c_str());
    std::printf("  %s %s\n", yes ? "set to" : "would set", fix.shown.c_str());
    if (fix.name != store::kOutFileNoName) {
      std::printf("  %s%s may be delivered again\n", fix.again_is_bound ? "up to " : "",
                  Plural(fix.again, "message", "messages").c_str());
    }
  }
}

}  // namespace

int RepairCommand(const Words& words) {
  Args args;
  if (!args.Parse("repair", words, {}, {"--yes"})) return kUsage;
  if (args.help()) {
    std::fputs(kRepairHelp, stdout);
    return kOk;
  }
  if (args.positional().size() != 1) return UsageError("repair", "give exactly one directory");
  const std::string dir = QueueDirArgument(args.positional()[0]);
  if (!RequireQueueDir(dir)) return kFailure;
  const bool yes = args.Has("--yes");

  // The one-consumer lock first: a consumer that is attached keeps its
  // position in memory and would write it back over the repair, and one
  // that opens in the middle would read half of it.
  OutputSideHold consumer(dir);
  if (consumer.refused()) {
    return Failure("a consumer has the queue in " + dir + " open; nothing was changed",
                   "Stop the consumer first: the repair changes the reader's position.");
  }
  QueueLock lock(dir, kLockPatienceMs);
  if (lock.failed()) {
    return Failure("the queue's lock in " + dir + " cannot be opened; nothing was changed",
                   "Run the repair as the queue's owner.");
  }
  if (!lock.held()) {
    return Failure("the queue's lock could not be taken in " + dir + "; nothing was changed",
                   "A producer may be stuck inside a call; try again when it has finished.");
  }
  const StoreSnapshot snapshot = ReadSnapshot(dir);
  const Plan plan = PlanRepair(dir, snapshot);
  if (!plan.blocker.empty()) return Failure(plan.blocker + "; nothing was changed");
  if (plan.fixes.empty()) {
    std::printf("the reader's position in %s is sound; nothing to repair\n", dir.c_str());
    return kOk;
  }
  PrintPlan(plan, yes);
  if (!yes) {
    std::printf("nothing was changed; run 'quorvel repair %s --yes' to write this\n", dir.c_str());
    return kFailure;
  }
  // NOOUT.DAT before the PTROUT file: should the second write fail, the
  // reader is on the right set with a position this command finds again.
  for (const Fix& fix : plan.fixes) {
    const std::string path = dir + fix.name;
    if (!WriteControlFile(path, fix.bytes)) {
      return Failure("cannot write " + path,
                     "Check that it is writable and that the disk has room, then run the repair "
                     "again.");
    }
  }
  std::printf("repaired the reader's position in %s\n", dir.c_str());
  return kOk;
}

}  // namespace tool
}  // namespace quorvel

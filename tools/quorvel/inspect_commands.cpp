// status and check: read-only looks at a queue directory. Neither opens a
// side of the queue; both read the store files directly while holding the
// queue's lock, so that a producer or consumer at work never shows them a
// half-finished step.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "queue/read_ahead.h"
#include "store/formats.h"
#include "store_reader.h"

namespace quorvel {
namespace tool {
namespace {

// ParseDirArgument prints this text on standard output when help is asked for. The 'problem:'
// label and the exit codes described here are set in PrintStatusText and StatusCommand, so a
// change there has to be made here as well.
const char kStatusHelp[] =
    "Usage: quorvel status DIR [--json]\n"
    "\n"
    "Shows where the writer and the reader are (file set and offset), how many\n"
    "messages and bytes wait for the reader, how many file sets are live and\n"
    "archived, the size of the attachment folder, and whether the writer has\n"
    "finished its current file set. Changes nothing: it opens no side of the\n"
    "queue and only reads the store files, under the queue's lock.\n"
    "\n"
    "When the store files disagree (a malformed control file, a data file\n"
    "shorter than its published end or missing, a reader ahead of the writer)\n"
    "each finding is shown on a 'problem:' line.\n"
    "\n"
    "  --json    print one JSON object instead (its shape is in quorvel(1))\n"
    "\n"
    "Exit code 0 when the files agree, 1 when they disagree or DIR is not a\n"
    "queue directory, 2 for a usage error.\n";

const char kCheckHelp[] =
    "Usage: quorvel check DIR [--json]\n"
    "\n"
    "Reads every control file and every record of every live file set and\n"
    "reports what a reader would stumble over: damaged byte ranges (which a\n"
    "reader skips), records beyond the published end of a data file, a reader\n"
    "ahead of the writer, missing files of a file set, malformed control files.\n"
    "Changes nothing.\n"
    "\n"
    "  --json    print one JSON object instead (its shape is in quorvel(1))\n"
    "\n"
    "Exit code 0 when the store is clean, 1 when something was found or DIR is\n"
    "not a queue directory, 2 for a usage error.\n";

// How long an inspection waits for a producer or consumer to let go of the
// lock; they hold it for milliseconds, so this only matters when one hangs.
constexpr int kLockPatienceMs = 10000;

// Takes both forms of the word, so that irregular plurals need no rule. Zero takes the plural: 1
// gives "1 byte", 0 gives "0 bytes".
std::string Plural(long count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Takes a half-open range, as the segments of a scan give it, and prints the last byte
// inclusively. Range(100, 150) reads "bytes 100-149 (50 bytes)", so callers pass `end` as it is,
// without taking one off.
std::string Range(std::int64_t begin, std::int64_t end) {
  return "bytes " + std::to_string(begin) + "-" + std::to_string(end - 1) + " (" +
         Plural(static_cast<long>(end - begin), "byte", "bytes") + ")";
}

// The directory argument and --json of status and check. False when the
// command ends here, with `exit_code` set.
bool ParseDirArgument(const char* command, const Words& words, const char* help, std::string* dir,
                      bool* json, int* exit_code) {
  Args args;
  // No option takes a value here, hence the empty first list; --json is the one switch both
  // commands know. On a false return the caller passes `exit_code` straight on, so every path out
  // of here that returns false has to set it.
  if (!args.Parse(command, words, {}, {"--json"})) {
    *exit_code = kUsage;
    return false;
  }
  // Help is looked at before the directory is counted, so that asking for help without naming a
  // directory is not a usage error.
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
  *json = args.Has("--json");
  return true;
}

// The inspection goes on without the lock rather than failing, because a hung process holding it
// is one of the cases in which somebody wants to look. The warning goes to standard error, which
// keeps JSON on standard output parseable.
void WarnWithoutLock(const QueueLock& lock) {
  if (!lock.held()) {
    std::fprintf(stderr,
                 "quorvel: warning: the queue's lock could not be taken; the figures may be "
                 "mid-change if a producer or consumer is at work\n");
  }
}

std::string Quoted(const std::string& bytes) { return "'" + EscapeBody(bytes) + "'"; }

// Where one side of the queue stands, as its control files tell.
struct SidePosition {
  // kStarted says that the side's NOIN.DAT or NOOUT.DAT names a file set, not that its offset is
  // known: with the pointer file missing, the state is kStarted and the offset stays -1. kUnknown
  // means that the file set itself cannot be told.
  enum State { kNotStarted, kStarted, kUnknown };
  State state = kNotStarted;
  std::string file_set;     // empty when unknown
  std::int64_t offset = -1;  // -1 when unknown
  int finished = -1;         // the writer's flag; -1 when unknown
};

// What status reports: both positions, the backlog between them, and every
// place where the store files disagree with each other.
struct Survey {
  SidePosition writer;
  SidePosition reader;
  long messages = 0;
  std::int64_t bytes = 0;
  // One finished sentence per disagreement, in the order found. StatusCommand derives the exit
  // code from whether this list is empty, so anything added here makes the command fail.
  std::vector<std::string> problems;
};

// The oldest live file set that has a PTRIN file: where a reader without
// state of its own starts, as the library places it.
std::string FirstReadableSet(const StoreSnapshot& snapshot) {
  // The first match is taken as the oldest, which holds as long as `live` is ordered by file set
  // number. Presence of the PTRIN file is enough here; whether its content is proper is judged
  // later, in SurveyBacklog.
  for (const LiveSet& set : snapshot.live) {
    if (set.in.present) return set.file_no;
  }
  return "";
}

// Has to run before the other two surveys: SurveyReader compares the reader with the position
// found here, and SurveyBacklog takes the writer's file set as its upper limit. Where the file set
// stays empty, both do without that limit.
void SurveyWriter(const StoreSnapshot& snapshot, Survey* survey) {
  const FileNoFile& file = snapshot.writer;
  SidePosition& writer = survey->writer;
  if (!file.present) {
    // A queue nobody has written to has no NOIN.DAT; one with file sets but
    // without it has lost the writer's place.
    if (snapshot.live.empty()) return;
    writer.state = SidePosition::kUnknown;
    survey->problems.push_back("NOIN.DAT is missing, but the directory holds " +
                               Plural(static_cast<long>(snapshot.live.size()), "file set",
                                      "file sets"));
    return;
  }
  if (!file.readable) {
    writer.state = SidePosition::kUnknown;
    survey->problems.push_back("NOIN.DAT exists but cannot be read");
    return;
  }
  if (!file.valid) {
    writer.state = SidePosition::kUnknown;
    survey->problems.push_back("NOIN.DAT does not hold a file set number of twelve digits (" +
                               Plural(static_cast<long>(file.bytes.size()), "byte", "bytes") +
                               ": " + Quoted(file.bytes) + ")");
    return;
  }
  writer.state = SidePosition::kStarted;
  // Set before the PTRIN file is looked at, so that the file set is still reported, and still
  // bounds the backlog, when only its pointer file is bad. The offset then stays at -1.
  writer.file_set = file.file_no;
  const LiveSet* set = snapshot.Find(file.file_no);
  // A set can be absent from the snapshot altogether or be there without its PTRIN file. Either
  // way the published end is unknown, and one message covers both.
  if (set == nullptr || !set->in.present) {
    survey->problems.push_back("the writer's file set " + file.file_no +
                               " (named in NOIN.DAT) has no PTRIN file");
  } else if (!set->in.readable || !set->in.valid) {
    survey->problems.push_back("PTRIN" + file.file_no + ".DAT is not a proper pointer record (" +
                               Quoted(set->in.bytes) + ")");
  } else {
    writer.offset = set->in.offset;
    writer.finished = set->in.flag;
  }
}

// The reader's position; `start_set` and `start_offset` receive where the
// next Dequeue reads from, which for a reader without state of its own is
// the start of the oldest set.
void SurveyReader(const StoreSnapshot& snapshot, Survey* survey, std::string* start_set,
                  std::int64_t* start_offset) {
  const FileNoFile& file = snapshot.reader;
  SidePosition& reader = survey->reader;
  *start_set = FirstReadableSet(snapshot);
  *start_offset = 0;
  // A missing NOOUT.DAT is no problem: nobody has read from the queue yet. The state stays
  // kNotStarted, and the backlog is counted from the start of the oldest readable set.
  if (!file.present) return;
  reader.state = SidePosition::kUnknown;
  if (!file.readable) {
    survey->problems.push_back("NOOUT.DAT exists but cannot be read");
    return;
  }
  if (!file.valid) {
    survey->problems.push_back("NOOUT.DAT does not hold a file set number of twelve digits (" +
                               Plural(static_cast<long>(file.bytes.size()), "byte", "bytes") +
                               ": " + Quoted(file.bytes) + ")");
    return;
  }
  reader.state = SidePosition::kStarted;
  reader.file_set = file.file_no;
  const LiveSet* set = snapshot.Find(file.file_no);
  // The place to start from was already set to the oldest set, which is what the message
  // announces. The backlog therefore counts again whatever an earlier reader had passed in the
  // sets still live, since the next reader will get it again.
  if (set == nullptr || !set->out.present) {
    survey->problems.push_back("NOOUT.DAT names the file set " + file.file_no +
                               ", which has no PTROUT file: the next reader starts again at " +
                               (start_set->empty() ? "the oldest file set"
                                                   : "the oldest file set, " + *start_set));
    return;
  }
  if (!set->out.readable || !set->out.valid) {
    survey->problems.push_back("PTROUT" + file.file_no + ".DAT is not a proper pointer record (" +
                               Quoted(set->out.bytes) + ")");
  }
  reader.offset = set->out.offset;
  *start_set = file.file_no;
  *start_offset = set->out.offset;
  const SidePosition& writer = survey->writer;
  // Without the writer's file set there is nothing to compare with. The starting point has been
  // stored by now, so the backlog can still be counted.
  if (writer.file_set.empty()) return;
  // Comparing the names as text gives their numeric order because a valid number has exactly
  // twelve digits: "000000000010" sorts after "000000000009". Without the leading zeros "9" would
  // sort after "10". The offsets matter only when both sides are in the same set.
  if (reader.file_set > writer.file_set) {
    survey->problems.push_back("the reader's file set " + reader.file_set +
                               " is after the writer's " + writer.file_set +
                               " (the reader is ahead of the writer)");
  } else if (reader.file_set == writer.file_set && writer.offset >= 0 &&
             reader.offset > writer.offset) {
    survey->problems.push_back("the reader's offset " + std::to_string(reader.offset) +
                               " is beyond the writer's published end " +
                               std::to_string(writer.offset) +
                               " (the reader is ahead of the writer)");
  }
}

// The messages and bytes from where the reader reads next up to the
// writer's published end, counted in the data files as the reader would
// read them; a data file that lacks what its PTRIN file publishes is a
// problem, and only what the file holds is counted.
void SurveyBacklog(const std::string& dir, const StoreSnapshot& snapshot,
                   const std::string& start_set, std::int64_t start_offset, Survey* survey) {
  // Empty when no live set has a PTRIN file and NOOUT.DAT gave no set to start from. No published
  // end is known then, so both counts stay zero.
  if (start_set.empty()) return;
  const std::string& last_set = survey->writer.file_set;
  for (const LiveSet& set : snapshot.live) {
    // Keeps the sets from the reader's to the writer's, both included. With the writer unknown
    // there is no upper limit and every set from the start on is counted. With the reader's set
    // after the writer's, each set falls outside one of the two limits, so nothing is counted.
    if (set.file_no < start_set || (!last_set.empty() && set.file_no > last_set)) continue;
    const std::string data_name = "DATA" + set.file_no + ".DAT";
    if (!set.in.present) {
      // The writer's own set is reported above.
      if (set.file_no != last_set) {
        survey->problems.push_back("the file set " + set.file_no +
                                   " lacks its PTRIN file, so its end is unknown");
      }
      continue;
    }
    if (!set.in.valid) {
      // SurveyWriter has already reported a bad pointer file of the writer's own set, and a second
      // line would raise the number of problems. When the writer is unknown, `last_set` is empty,
      // no set equals it, and each bad pointer file is reported here.
      if (set.file_no != last_set) {
        survey->problems.push_back("PTRIN" + set.file_no + ".DAT is not a proper pointer record (" +
                                   Quoted(set.in.bytes) + ")");
      }
      continue;
    }
    // The reader's offset applies to its own set alone; later sets are read from their first byte.
    // With the reader at 40 of 100 published bytes and a following set of 60, the backlog is 60 +
    // 60 = 120 bytes.
    const std::int64_t from = set.file_no == start_set ? start_offset : 0;
    const std::int64_t end = set.in.offset;
    std::string data;
    if (!set.has_data) {
      // A set without a DATA file is consistent as long as nothing beyond the reader's place has
      // been published, for instance when its PTRIN offset is 0. Only a published end past `from`
      // means that bytes are missing.
      if (end > from) {
        survey->problems.push_back(data_name + " is missing, but PTRIN" + set.file_no +
                                   ".DAT publishes " + Plural(static_cast<long>(end), "byte",
                                                              "bytes"));
      }
      continue;
    }
    if (!ReadWholeFile(store::DataPath(dir, set.file_no), &data)) {
      survey->problems.push_back(data_name + " exists but cannot be read");
      continue;
    }
    const std::int64_t size = static_cast<std::int64_t>(data.size());
    if (end > size) {
      survey->problems.push_back(data_name + " holds " +
                                 Plural(static_cast<long>(size), "byte", "bytes") + ", but PTRIN" +
                                 set.file_no + ".DAT publishes " +
                                 Plural(static_cast<long>(end), "byte", "bytes"));
    }
    // Counts no further than both the pointer and the file reach. If PTRIN publishes 500 bytes,
    // the file holds 420 and reading starts at 100, the shortfall is reported and 320 bytes are
    // counted.
    const std::int64_t limit = std::min(end, size);
    // Reached when the reader has taken everything, or stands past what the file holds. Going on
    // would subtract from the total and scan from beyond the end.
    if (limit <= from) continue;
    // The plain distance between the two offsets, so bytes in a damaged stretch are included in
    // the total as well.
    survey->bytes += limit - from;
    // The reader reads only the published part: the rule is applied to it.
    data.resize(static_cast<std::size_t>(limit));
    survey->messages += CountRecords(ScanRecords(data, from), limit);
  }
}

// The order of the three calls matters, as each uses what the one before it stored. SurveyBacklog
// reads the DATA files itself and measures them against the offsets in the snapshot, so the caller
// has to hold the queue's lock from taking the snapshot until this returns.
Survey SurveyStore(const std::string& dir, const StoreSnapshot& snapshot) {
  Survey survey;
  SurveyWriter(snapshot, &survey);
  std::string start_set;
  std::int64_t start_offset = 0;
  SurveyReader(snapshot, &survey, &start_set, &start_offset);
  SurveyBacklog(dir, snapshot, start_set, start_offset, &survey);
  return survey;
}

// Offsets use -1 for unknown. It becomes null in the JSON, so that a script cannot take it for a
// position; 0 is a real offset and is printed as a number.
std::string JsonNumberOrNull(std::int64_t value) {
  return value < 0 ? "null" : std::to_string(value);
}

// The separator goes before every element but the first, so an empty list gives "[]" and no comma
// is left at the end.
std::string JsonList(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    out += (i == 0 ? "" : ", ") + JsonString(texts[i]);
  }
  return out + "]";
}

// Only the writer has a finished flag, so the reader's object leaves the member out instead of
// giving null. A writer at offset 120 of set 000000000003 with flag 0 gives {"state": "started",
// "file_set": "000000000003", "offset": 120, "set_finished": false}.
std::string JsonSide(const SidePosition& side, bool with_flag) {
  const char* state = side.state == SidePosition::kNotStarted ? "not started"
                      : side.state == SidePosition::kStarted  ? "started"
                                                              : "unknown";
  std::string out = std::string("{\"state\": ") + JsonString(state) +
                    ", \"file_set\": " + (side.file_set.empty() ? "null" : JsonString(side.file_set)) +
                    ", \"offset\": " + JsonNumberOrNull(side.offset);
  if (with_flag) {
    out += std::string(", \"set_finished\": ") +
           (side.finished < 0 ? "null" : side.finished == 1 ? "true" : "false");
  }
  return out + "}";
}

// The queue id is null both when there is no id yet and when its file is damaged; a script tells
// the two apart by the entry that StatusCommand adds to the problems in the second case.
void PrintStatusJson(const std::string& dir, const std::string& queue_id,
                     const StoreSnapshot& snapshot, const Survey& survey) {
  std::string out = "{\n";
  out += "  \"version\": 1,\n";
  out += "  \"directory\": " + JsonString(dir) + ",\n";
  out +=
      "  \"queue_id\": " + (queue_id.empty() ? std::string("null") : JsonString(queue_id)) + ",\n";
  out += "  \"writer\": " + JsonSide(survey.writer, true) + ",\n";
  out += "  \"reader\": " + JsonSide(survey.reader, false) + ",\n";
  out += "  \"waiting\": {\"messages\": " + std::to_string(survey.messages) +
         ", \"bytes\": " + std::to_string(survey.bytes) + "},\n";
  out += "  \"file_sets\": {\"live\": " + std::to_string(snapshot.live.size()) +
         ", \"archived\": " + std::to_string(snapshot.archived.size()) + "},\n";
  out += "  \"attachments\": {\"files\": " + std::to_string(snapshot.attachment_files) +
         ", \"bytes\": " + std::to_string(snapshot.attachment_bytes) + "},\n";
  out += "  \"problems\": " + JsonList(survey.problems) + "\n";
  out += "}\n";
  std::fputs(out.c_str(), stdout);
}

void PrintStatusText(const std::string& dir, const std::string& queue_id,
                     const StoreSnapshot& snapshot, const Survey& survey) {
  std::printf("queue directory:      %s\n", dir.c_str());
  std::printf("queue id:             %s\n", queue_id.empty()
                                                ? "none yet (the first 'quorvel forward' makes it)"
                                                : queue_id.c_str());
  const SidePosition& writer = survey.writer;
  if (writer.state == SidePosition::kNotStarted) {
    std::printf("writer:               not started (no NOIN.DAT yet)\n");
  } else if (writer.state == SidePosition::kUnknown) {
    std::printf("writer:               unknown (see the problems below)\n");
  } else {
    std::printf("writer file set:      %s\n", writer.file_set.c_str());
    // The file set can be known while its offset is not, because they come from two different
    // files. The finished flag is stored together with the offset, so it is printed only when the
    // offset is known.
    if (writer.offset >= 0) {
      // The type behind std::int64_t differs between platforms (long on some, long long on
      // others); the cast makes the argument match %lld on all of them.
      std::printf("writer offset:        %lld\n", static_cast<long long>(writer.offset));
      std::printf("writer set finished:  %s\n", writer.finished == 1 ? "yes" : "no");
    } else {
      std::printf("writer offset:        unknown (see the problems below)\n");
    }
  }
  const SidePosition& reader = survey.reader;
  if (reader.state == SidePosition::kNotStarted) {
    std::printf("reader:               not started (it starts at the oldest file set)\n");
  } else if (reader.state == SidePosition::kUnknown) {
    std::printf("reader:               unknown (see the problems below)\n");
  } else {
    std::printf("reader file set:      %s\n", reader.file_set.c_str());
    if (reader.offset >= 0) {
      std::printf("reader offset:        %lld\n", static_cast<long long>(reader.offset));
    } else {
      std::printf("reader offset:        unknown (see the problems below)\n");
    }
  }
  std::printf("messages waiting:     %ld\n", survey.messages);
  std::printf("bytes waiting:        %lld\n", static_cast<long long>(survey.bytes));
  std::printf("live file sets:       %zu\n", snapshot.live.size());
  std::printf("archived file sets:   %zu\n", snapshot.archived.size());
  std::printf("attachment folder:    %s, %lld bytes\n",
              Plural(snapshot.attachment_files, "file", "files").c_str(),
              static_cast<long long>(snapshot.attachment_bytes));
  for (const std::string& problem : survey.problems) {
    std::printf("problem:              %s\n", problem.c_str());
  }
}

// What check finds, kept in the order found.
class Findings {
 public:
  // Stores the text twice: bare for the JSON list, and with its label for the text output. A
  // single entry makes check fail, so things that are merely in progress belong in Note.
  void Damage(const std::string& text) {
    damage_.push_back(text);
    lines_.push_back("DAMAGE  " + text);
  }
  // Notes are shown but do not change the exit code. The label is padded to the eight characters
  // of "DAMAGE  ", so that the texts line up.
  void Note(const std::string& text) {
    notes_.push_back(text);
    lines_.push_back("note    " + text);
  }
  const std::vector<std::string>& damage() const { return damage_; }
  const std::vector<std::string>& notes() const { return notes_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> damage_;
  std::vector<std::string> notes_;
  // Both kinds together in the order found, which the two separate lists cannot give back. The
  // text output prints this one, the JSON output the other two.
  std::vector<std::string> lines_;
};

// `needed` decides whether absence counts as damage. CheckStore passes true for NOIN.DAT once
// there are file sets, and false for NOOUT.DAT, since a queue nobody has read from has none.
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
                     Plural(static_cast<long>(file.bytes.size()), "byte", "bytes") + ": " +
                     Quoted(file.bytes) + ")");
  }
}

// Says nothing about a missing file: whether it ought to be there depends on the reader's set and
// on archiving, which CheckStore knows.
void CheckPtrFile(const std::string& name, const PtrFile& file, Findings* findings) {
  if (file.present && !file.readable) {
    findings->Damage(name + " exists but cannot be read");
    return;
  }
  if (file.present && !file.valid) {
    findings->Damage(name + " is not a proper pointer record (" + Quoted(file.bytes) +
                     "; twelve bytes are expected: a right-aligned offset and a flag 0 or 1)");
  }
}

// The records and damage of one live set's DATA file, measured against the
// published end (the PTRIN offset) and the reader's position. The published
// part is judged exactly as the reader reads it: with the record rule
// applied to that part alone.
void CheckData(const std::string& dir, const LiveSet& set, Findings* findings) {
  std::string data;
  if (!ReadWholeFile(store::DataPath(dir, set.file_no), &data)) {
    findings->Damage("DATA" + set.file_no + ".DAT cannot be read");
    return;
  }
  const std::string label = "file set " + set.file_no + ": ";
  const std::int64_t size = static_cast<std::int64_t>(data.size());
  const std::int64_t end = set.in.offset;
  if (end > size) {
    findings->Damage(label + "the published end " + std::to_string(end) +
                     " lies beyond the data file's " +
                     Plural(static_cast<long>(size), "byte", "bytes"));
  }
  const std::int64_t limit = std::min(end, size);
  // The scan gets a copy cut at the published end, so a record that runs across that end is judged
  // as the reader would see it, not completed from the bytes behind. The cut starts at byte 0, so
  // the segments' offsets are still offsets in the file.
  const std::vector<Segment> published = ScanRecords(data.substr(0, static_cast<std::size_t>(limit)), 0);
  for (const Segment& segment : published) {
    if (segment.kind == Segment::kDamage) {
      findings->Damage(label + "damaged " + Range(segment.begin, segment.end) +
                       ": a reader skips them");
    }
  }

  long beyond_records = 0;
  std::int64_t beyond_begin = -1;
  std::int64_t beyond_end = -1;
  // Whatever lies behind the published end is scanned separately. With an end of 300 in a file of
  // 380 bytes, bytes 0-299 are judged as published above and bytes 300-379 here.
  if (size > end) {
    for (const Segment& segment : ScanRecords(data, end)) {
      if (segment.kind == Segment::kRecord) {
        ++beyond_records;
        // Keeps the start of the first whole record and the end of the last. Two records at
        // 300-339 and 340-379 become one finding, "2 records (bytes 300-379 (80 bytes))". Damage
        // in between has its own finding but lies inside the printed range.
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
  if (beyond_records > 0) {
    const std::string what = Plural(beyond_records, "record", "records") + " (" +
                             Range(beyond_begin, beyond_end) + ") beyond the published end " +
                             std::to_string(end);
    // The flag decides what becomes of these records. In a set the writer has finished, no further
    // append comes to cut them off, so they stay in the file undelivered; in an unfinished one the
    // next append removes them.
    if (set.in.flag == 1) {
      findings->Damage(label + what + ": the writer has left this set, so they are never " +
                       "delivered");
    } else {
      findings->Damage(label + what + ": written by an append that was never acknowledged; " +
                       "a reader never delivers them, and the next append cuts them off");
    }
  }

  // Without a PTROUT file there is no reader's position to measure, and the checks of the data
  // itself are done.
  if (!set.out.present) return;
  const std::int64_t position = set.out.offset;
  if (position > end) {
    findings->Damage(label + "the reader's position " + std::to_string(position) +
                     " lies beyond the writer's published end " + std::to_string(end) +
                     " (the reader is ahead of the writer)");
    return;
  }
  // Offset 0 and the published end are proper places even when the set has no published segment to
  // compare with: a reader that has not begun, and one that has taken everything.
  bool at_boundary = position == 0 || position == end;
  for (const Segment& segment : published) {
    // The edges of damaged segments count too, so a reader standing right before or after a
    // damaged stretch is not reported. With records at 0-49 and 50-119, position 50 is a boundary
    // and 70 is not.
    if (segment.begin == position || segment.end == position) at_boundary = true;
  }
  if (!at_boundary) {
    // Scans again from the reader's own position, because segments found from byte 0 do not show
    // what a reader starting in the middle of a record meets. If the first thing it meets is
    // damage, the message names the range it will skip.
    const std::vector<Segment> from_reader =
        ScanRecords(data.substr(0, static_cast<std::size_t>(limit)), position);
    std::string skipped;
    if (!from_reader.empty() && from_reader.front().kind == Segment::kDamage) {
      skipped = "; from there a reader skips " +
                Range(from_reader.front().begin, from_reader.front().end);
    }
    findings->Damage(label + "the reader's position " + std::to_string(position) +
                     " is not at the start of a record" + skipped);
  }
}

// The queue id's file, which 'quorvel forward' makes once and then relies
// on: its messages are known to the engine by it. Empty `*id` when there is
// none or it is damaged; the damage, said in a line, in `*problem`.
void ReadQueueIdFile(const std::string& dir, std::string* id, std::string* problem) {
  id->clear();
  problem->clear();
  // A negative result means a damaged file. A queue that has no id yet is no problem, as the first
  // forward makes one, so the problem text stays empty for it.
  if (ReadQueueId(dir, id) < 0) {
    id->clear();
    *problem = std::string(kQueueIdFileName) + " does not hold a queue id (" +
               std::to_string(kQueueIdLength) +
               " lowercase hexadecimal digits and a line break); 'quorvel forward' refuses the "
               "queue until it is put back";
  }
}

// Looks first at the queue-wide files and how they agree with each other, then at each live set.
// CheckData reads the DATA files from the directory again, so the lock under which the snapshot
// was taken has to be held until the end.
void CheckStore(const std::string& dir, const StoreSnapshot& snapshot, Findings* findings) {
  const bool has_sets = !snapshot.live.empty();
  std::string queue_id;
  std::string queue_id_problem;
  ReadQueueIdFile(dir, &queue_id, &queue_id_problem);
  if (!queue_id_problem.empty()) findings->Damage(queue_id_problem);
  CheckFileNoFile("NOIN.DAT", snapshot.writer, has_sets, findings);
  CheckFileNoFile("NOOUT.DAT", snapshot.reader, false, findings);
  for (const std::string& stray : snapshot.strays) {
    findings->Damage(stray +
                     " matches the store's file patterns but names no file set; the "
                     "reader's listing would take it for one");
  }

  const std::string& writer = snapshot.writer.file_no;
  const std::string& reader = snapshot.reader.file_no;
  // Both names have to be valid before they are compared: the comparison is one of text and
  // matches the numeric order only for names of the same twelve digits.
  if (snapshot.writer.present && snapshot.writer.valid && snapshot.reader.present &&
      snapshot.reader.valid && reader > writer) {
    findings->Damage("the reader's file set " + reader + " is after the writer's " + writer +
                     " (the reader is ahead of the writer)");
  }
  // Asks only whether the set has live files at all. A set that is there but lacks some of its
  // files is left to the loop below, which names the missing ones.
  if (snapshot.writer.valid && snapshot.Find(writer) == nullptr) {
    findings->Damage("the writer's file set " + writer + " (named in NOIN.DAT) has no files");
  }
  if (snapshot.reader.valid && snapshot.Find(reader) == nullptr) {
    findings->Damage("the reader's file set " + reader + " (named in NOOUT.DAT) has no files");
  }

  for (const LiveSet& set : snapshot.live) {
    const std::string& no = set.file_no;
    CheckPtrFile("PTRIN" + no + ".DAT", set.in, findings);
    CheckPtrFile("PTROUT" + no + ".DAT", set.out, findings);
    // A number found both among the live sets and in Archive belongs to a set whose move has
    // begun. This is what separates a missing file that the archiver took from one that is lost.
    const bool archiving = snapshot.archived.count(no) > 0;
    if (!set.in.present || !set.has_data) {
      const std::string missing = !set.in.present && !set.has_data ? "PTRIN and DATA files"
                                  : !set.in.present                ? "PTRIN file"
                                                                   : "DATA file";
      if (archiving) {
        // The archiver moves PTRIN, then DATA, then PTROUT; a set caught
        // between two moves has the rest in Archive.
        findings->Note("file set " + no + " is being archived: its " + missing +
                       " is already in Archive; the consumer's next archive pass moves the rest");
      } else {
        findings->Damage("file set " + no + " lacks its " + missing);
      }
      // Without both the published end and the data there is nothing to measure, so the remaining
      // checks of this set are skipped.
      continue;
    }
    if (snapshot.reader.valid && no == reader && !set.out.present) {
      findings->Damage("file set " + no + " is the reader's but lacks its PTROUT file");
    }
    // A reader leaves a PTROUT file in a set it works on, so an older set without one was passed
    // over. A set being archived is exempt, because its PTROUT file may be in Archive already.
    if (snapshot.reader.valid && no < reader && !set.out.present && !archiving) {
      findings->Damage("file set " + no + " is older than the reader's set " + reader +
                       " but was never read: its messages are not delivered");
    }
    if (snapshot.writer.valid && no > writer) {
      findings->Damage("file set " + no + " is newer than the writer's set " + writer);
    }
    // Only a note, because the set's messages can still be read; it does not make the command
    // fail. The writer's own set is not looked at here, as it may rightly be unfinished.
    if (snapshot.writer.valid && no < writer && set.in.flag != 1) {
      findings->Note("file set " + no + " is older than the writer's set but not marked finished");
    }
    CheckData(dir, set, findings);
  }
}

// A directory that cannot be inspected at all, reported in the shape asked
// for: the JSON object still comes, so that a script always gets one.
int NotAQueue(const char* command, const std::string& dir, bool json) {
  std::string problem;
  std::string fix;
  // Called again for its two texts, which the callers do not hand over. They go to standard error
  // in both output forms, and the JSON object repeats only the problem.
  CheckQueueDir(dir, &problem, &fix);
  std::fprintf(stderr, "quorvel %s: %s\n  %s\n", command, problem.c_str(), fix.c_str());
  if (json) {
    std::string out = "{\n  \"version\": 1,\n  \"directory\": " + JsonString(dir) + ",\n";
    // Only check's object has this member, so it is left out for status; each command's object
    // thus keeps the members a script expects of it.
    if (std::string(command) == "check") out += "  \"clean\": false,\n";
    out += "  \"problems\": " + JsonList({problem}) + "\n}\n";
    std::fputs(out.c_str(), stdout);
  }
  return kFailure;
}

}  // namespace

int StatusCommand(const Words& words) {
  std::string dir;
  bool json = false;
  int exit_code = kOk;
  if (!ParseDirArgument("status", words, kStatusHelp, &dir, &json, &exit_code)) return exit_code;
  std::string problem;
  std::string fix;
  if (!CheckQueueDir(dir, &problem, &fix)) return NotAQueue("status", dir, json);

  StoreSnapshot snapshot;
  Survey survey;
  std::string queue_id;
  std::string queue_id_problem;
  {
    // One hold of the lock covers the snapshot and the survey, since the survey compares the DATA
    // files with the pointers in the snapshot. The block ends before anything is printed, so a
    // slow terminal or pipe does not keep a producer or consumer waiting.
    QueueLock lock(dir, kLockPatienceMs);
    WarnWithoutLock(lock);
    snapshot = ReadSnapshot(dir);
    survey = SurveyStore(dir, snapshot);
    ReadQueueIdFile(dir, &queue_id, &queue_id_problem);
  }
  // Added to the other problems before printing, so that a damaged id file shows up in both output
  // forms and makes the exit code 1.
  if (!queue_id_problem.empty()) survey.problems.push_back(queue_id_problem);
  if (json) {
    PrintStatusJson(dir, queue_id, snapshot, survey);
  } else {
    PrintStatusText(dir, queue_id, snapshot, survey);
  }
  if (survey.problems.empty()) return kOk;
  // The summary goes to standard error, leaving standard output to the report, in JSON a single
  // object.
  std::fprintf(stderr, "quorvel status: the store files disagree (%s); 'quorvel check %s' looks closer\n",
               Plural(static_cast<long>(survey.problems.size()), "problem", "problems").c_str(),
               dir.c_str());
  return kFailure;
}

int CheckCommand(const Words& words) {
  std::string dir;
  bool json = false;
  int exit_code = kOk;
  if (!ParseDirArgument("check", words, kCheckHelp, &dir, &json, &exit_code)) return exit_code;
  std::string problem;
  std::string fix;
  if (!CheckQueueDir(dir, &problem, &fix)) return NotAQueue("check", dir, json);

  Findings findings;
  StoreSnapshot snapshot;
  {
    QueueLock lock(dir, kLockPatienceMs);
    WarnWithoutLock(lock);
    snapshot = ReadSnapshot(dir);
    // Done inside the lock's block because it reads every DATA file that it measures. A large
    // store therefore holds up its producer and consumer for as long as the reading takes.
    CheckStore(dir, snapshot, &findings);
  }
  // Notes are left out on purpose: a set caught halfway through archiving is normal, and a script
  // that goes by the exit code should not take it for a fault.
  const bool clean = findings.damage().empty();
  if (json) {
    std::string out = "{\n";
    out += "  \"version\": 1,\n";
    out += "  \"directory\": " + JsonString(dir) + ",\n";
    out += std::string("  \"clean\": ") + (clean ? "true" : "false") + ",\n";
    out += "  \"problems\": " + JsonList(findings.damage()) + ",\n";
    out += "  \"notes\": " + JsonList(findings.notes()) + ",\n";
    out += "  \"file_sets\": {\"live\": " + std::to_string(snapshot.live.size()) +
           ", \"archived\": " + std::to_string(snapshot.archived.size()) + "}\n";
    out += "}\n";
    std::fputs(out.c_str(), stdout);
  } else {
    for (const std::string& line : findings.lines()) std::printf("%s\n", line.c_str());
    // The c_str() pointers come from temporary strings, which live until the end of this whole
    // statement. Storing such a pointer in a variable beforehand would leave it dangling.
    std::printf(
        "checked %s: %s, %s live, %s archived\n", dir.c_str(),
        clean ? "clean"
              : Plural(static_cast<long>(findings.damage().size()), "problem", "problems").c_str(),
        Plural(static_cast<long>(snapshot.live.size()), "file set", "file sets").c_str(),
        Plural(static_cast<long>(snapshot.archived.size()), "file set", "file sets").c_str());
  }
  return clean ? kOk : kFailure;
}

}  // namespace tool
}  // namespace quorvel

// prune: retention for the archive, which otherwise grows for ever. It
// removes whole archived file sets, oldest first, and then the attachment
// copies that only the removed sets named. It never touches a live set:
// only sets that are wholly in Archive are candidates, and the attachment
// folder is changed only under the queue's lock, so that a producer copying
// an attachment for the record it is about to append never loses it.
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "host/host.h"
#include "platform/platform.h"
#include "store/formats.h"
#include "store/record_scanner.h"
#include "store_reader.h"

namespace quorvel {
namespace tool {
namespace {

const char kPruneHelp[] =
    "Usage: quorvel prune DIR (--older-than AGE | --keep-bytes SIZE | --keep-sets N)\n"
    "                     [--dry-run] [--json]\n"
    "\n"
    "Removes archived file sets (DIR's Archive/*.ARC), oldest first, and the\n"
    "copies in DIR's Attachment folder that only the removed sets' records\n"
    "named. Live file sets, a set the archiver is still moving, and attachments\n"
    "that a live or kept record names are never touched. Safe while a producer\n"
    "and a consumer run.\n"
    "\n"
    "  --older-than AGE   remove the sets last written more than AGE ago\n"
    "                     (30s, 15m, 12h, 7d, 2w; a bare number is seconds)\n"
    "  --keep-bytes SIZE  remove the oldest sets until the archive holds at most\n"
    "                     SIZE (4096, 64K, 500M, 2G)\n"
    "  --keep-sets N      keep the N newest archived sets\n"
    "  --dry-run          say what would be removed, and remove nothing\n"
    "  --json             print one JSON object instead (its fields are in\n"
    "                     quorvel(1))\n"
    "\n"
    "It prints each set and attachment it removed (or would remove) and the\n"
    "space freed.\n"
    "\n"
    "Exit code 0 when everything chosen was removed, 1 when a file could not be\n"
    "removed or DIR is not a queue directory, 2 for a usage error.\n";

constexpr int kLockPatienceMs = 10000;

platform::Platform& Os() { return platform::Current(); }

// One archived file set: its files in Archive.
struct ArchivedSet {
  std::string file_no;
  std::vector<std::string> paths;
  std::int64_t bytes = 0;
  std::int64_t written = -1;  // the latest write of any of its files
  bool removed = false;
  std::string failure;
};

std::vector<ArchivedSet> ListArchivedSets(const std::string& dir, const StoreSnapshot& snapshot) {
  const std::string archive = store::ArchiveDir(dir);
  std::map<std::string, ArchivedSet> sets;
  const char* prefixes[] = {store::kInPtrPrefix, store::kDataPrefix, store::kOutPtrPrefix};
  for (const std::string& name : Os().FindFiles(archive + "*.ARC")) {
    for (const char* prefix : prefixes) {
      const std::string head = prefix;
      if (name.size() != head.size() + store::kFileNoLength + 4) continue;
      if (store::CompareNoCase(name.substr(0, head.size()), head) != 0) continue;
      const std::string file_no = name.substr(head.size(), store::kFileNoLength);
      if (file_no.find_first_not_of("0123456789") != std::string::npos) continue;
      ArchivedSet& set = sets[file_no];
      set.file_no = file_no;
      const std::string path = archive + name;
      set.paths.push_back(path);
      set.bytes += std::max<std::int64_t>(host::FileSize(path), 0);
      set.written = std::max(set.written, LastWritten(path));
      break;
    }
  }
  std::vector<ArchivedSet> list;
  for (auto& entry : sets) {
    // A set that still has files in the queue directory is being archived
    // (or is in use): it is not the archive's yet.
    if (snapshot.Find(entry.first) != nullptr) continue;
    list.push_back(entry.second);
  }
  return list;  // oldest first: file numbers sort as they were made
}

// The attachment names of every record in a data file's bytes, published or
// not: a record being appended names its copy already.
void NamesIn(const std::string& data, std::set<std::string>* names) {
  for (const Segment& segment : ScanRecords(data, 0)) {
    if (segment.kind != Segment::kRecord || !segment.attachment) continue;
    const std::size_t at =
        static_cast<std::size_t>(segment.begin) + store::kHeaderLength - store::kAttachNameLength;
    names->insert(TrimAttachName(data.substr(at, store::kAttachNameLength)));
  }
}

// The attachment names the records of a set name, live or archived.
void NamesOfSet(const std::string& dir, const std::string& file_no, std::set<std::string>* names) {
  std::string data;
  std::int64_t end = 0;
  if (ReadSetData(dir, file_no, &data, &end)) NamesIn(data, names);
}

struct RemovedAttachment {
  std::string name;
  std::int64_t bytes = 0;
  std::string failure;
};

}  // namespace

int PruneCommand(const Words& words) {
  Args args;
  if (!args.Parse("prune", words, {"--older-than", "--keep-bytes", "--keep-sets"},
                  {"--dry-run", "--json"})) {
    return kUsage;
  }
  if (args.help()) {
    std::fputs(kPruneHelp, stdout);
    return kOk;
  }
  if (args.positional().size() != 1) return UsageError("prune", "give exactly one directory");
  const int rules = (args.Has("--older-than") ? 1 : 0) + (args.Has("--keep-bytes") ? 1 : 0) +
                    (args.Has("--keep-sets") ? 1 : 0);
  if (rules != 1) {
    return UsageError("prune", "give exactly one of --older-than, --keep-bytes and --keep-sets");
  }
  std::int64_t older_ms = -1;
  std::int64_t keep_bytes = -1;
  long keep_sets = -1;
  if (args.Has("--older-than") && !ParseDuration(args.Value("--older-than"), 0, &older_ms)) {
    return UsageError("prune", "--older-than needs an age such as 7d, 12h, 30m or 90s");
  }
  if (args.Has("--keep-bytes") && !ParseSize(args.Value("--keep-bytes"), &keep_bytes)) {
    return UsageError("prune", "--keep-bytes needs a size such as 500M, 2G, 64K or 4096");
  }
  if (args.Has("--keep-sets") && !ParseCount(args.Value("--keep-sets"), 0, 999999999, &keep_sets)) {
    return UsageError("prune", "--keep-sets needs a whole number");
  }
  const bool dry_run = args.Has("--dry-run");
  const bool json = args.Has("--json");
  const std::string dir = QueueDirArgument(args.positional()[0]);
  if (!RequireQueueDir(dir)) return kFailure;

  for (const std::string& folder : {store::ArchiveDir(dir), store::AttachmentDir(dir)}) {
    if (!CanList(folder)) {
      return Failure("the folder " + folder + " cannot be read; nothing was removed",
                     "Check its permissions, or run the command as the queue's owner.");
    }
  }
  StoreSnapshot snapshot;
  {
    QueueLock lock(dir, kLockPatienceMs);
    snapshot = ReadSnapshot(dir);
  }
  std::vector<ArchivedSet> sets = ListArchivedSets(dir, snapshot);

  // Which sets go, oldest first.
  std::size_t chosen = 0;
  if (keep_sets >= 0) {
    chosen = sets.size() > static_cast<std::size_t>(keep_sets)
                 ? sets.size() - static_cast<std::size_t>(keep_sets)
                 : 0;
  } else if (keep_bytes >= 0) {
    std::int64_t total = 0;
    for (const ArchivedSet& set : sets) total += set.bytes;
    while (chosen < sets.size() && total > keep_bytes) total -= sets[chosen++].bytes;
  } else {
    const std::int64_t cut = WallClockNow() - older_ms / 1000;
    // Oldest first: the first set written after the cut ends the run, so
    // that what stays is always a run of the newest sets.
    while (chosen < sets.size() && sets[chosen].written >= 0 && sets[chosen].written < cut) {
      ++chosen;
    }
  }

  // The names the removed sets' records give to attachments.
  std::set<std::string> named_by_removed;
  for (std::size_t i = 0; i < chosen; ++i) NamesOfSet(dir, sets[i].file_no, &named_by_removed);

  bool failed = false;
  if (!dry_run) {
    for (std::size_t i = 0; i < chosen; ++i) {
      ArchivedSet& set = sets[i];
      set.removed = true;
      for (const std::string& path : set.paths) {
        if (!Os().RemoveFile(path) && Os().PathExists(path)) {
          set.removed = false;
          set.failure = "cannot remove " + path;
          failed = true;
        }
      }
    }
  }

  // The attachments: under the queue's lock, against every record that is
  // left, so that a producer's copy for its next record is seen with it.
  std::vector<RemovedAttachment> attachments;
  if (!named_by_removed.empty()) {
    QueueLock lock(dir, kLockPatienceMs);
    if (!lock.held()) {
      std::fprintf(stderr,
                   "quorvel prune: the queue's lock could not be taken; no attachment was "
                   "removed\n");
      failed = true;
    } else {
      const StoreSnapshot now = ReadSnapshot(dir);
      std::set<std::string> still_named;
      for (const LiveSet& set : now.live) NamesOfSet(dir, set.file_no, &still_named);
      for (std::size_t i = chosen; i < sets.size(); ++i) {
        NamesOfSet(dir, sets[i].file_no, &still_named);
      }
      // A set that could not be removed keeps its attachments too.
      for (std::size_t i = 0; i < chosen; ++i) {
        if (!dry_run && !sets[i].removed) NamesOfSet(dir, sets[i].file_no, &still_named);
      }
      const std::string folder = store::AttachmentDir(dir);
      for (const std::string& name : named_by_removed) {
        if (name.empty() || still_named.count(name) > 0 || !store::IsPlainFileName(name)) {
          continue;
        }
        const std::string path = folder + name;
        if (!Os().PathExists(path) || host::IsDirectory(path)) continue;
        RemovedAttachment removed{name, std::max<std::int64_t>(host::FileSize(path), 0), ""};
        if (!dry_run && !Os().RemoveFile(path) && Os().PathExists(path)) {
          removed.failure = "cannot remove " + path;
          failed = true;
        }
        attachments.push_back(removed);
      }
    }
  }

  std::int64_t freed = 0;
  long removed_sets = 0;
  for (std::size_t i = 0; i < chosen; ++i) {
    if (dry_run || sets[i].removed) {
      freed += sets[i].bytes;
      ++removed_sets;
    }
  }
  for (const RemovedAttachment& attachment : attachments) {
    if (attachment.failure.empty()) freed += attachment.bytes;
  }
  const long kept = static_cast<long>(sets.size() - chosen);
  if (json) {
    std::string out = "{\n  \"version\": 1,\n  \"directory\": " + JsonString(dir) + ",\n";
    out += std::string("  \"dry_run\": ") + (dry_run ? "true" : "false") + ",\n";
    out += "  \"removed_sets\": [";
    for (std::size_t i = 0; i < chosen; ++i) {
      const ArchivedSet& set = sets[i];
      out += std::string(i == 0 ? "" : ", ") + "{\"file_set\": " + JsonString(set.file_no) +
             ", \"files\": " + std::to_string(set.paths.size()) +
             ", \"bytes\": " + std::to_string(set.bytes) +
             ", \"removed\": " + (set.removed ? "true" : "false") + "}";
    }
    out += "],\n  \"removed_attachments\": [";
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      out += std::string(i == 0 ? "" : ", ") + "{\"name\": " + JsonString(attachments[i].name) +
             ", \"bytes\": " + std::to_string(attachments[i].bytes) +
             ", \"removed\": " + (!dry_run && attachments[i].failure.empty() ? "true" : "false") +
             "}";
    }
    out += "],\n  \"kept_sets\": " + std::to_string(kept) + ",\n";
    out += "  \"freed_bytes\": " + std::to_string(freed) + "\n}\n";
    std::fputs(out.c_str(), stdout);
  } else {
    const char* verb = dry_run ? "would remove" : "removed";
    for (std::size_t i = 0; i < chosen; ++i) {
      const ArchivedSet& set = sets[i];
      if (!set.failure.empty()) {
        std::printf("could not remove file set %s: %s\n", set.file_no.c_str(), set.failure.c_str());
        continue;
      }
      std::printf("%s file set %s (%zu files, %lld bytes)\n", verb, set.file_no.c_str(),
                  set.paths.size(), static_cast<long long>(set.bytes));
    }
    for (const RemovedAttachment& attachment : attachments) {
      if (!attachment.failure.empty()) {
        std::printf("could not remove attachment %s: %s\n", attachment.name.c_str(),
                    attachment.failure.c_str());
        continue;
      }
      std::printf("%s attachment %s (%lld bytes)\n", verb, attachment.name.c_str(),
                  static_cast<long long>(attachment.bytes));
    }
    std::printf("%s %ld file set%s and %zu attachment%s, %s %lld bytes; %ld archived set%s kept\n",
                verb, removed_sets, removed_sets == 1 ? "" : "s", attachments.size(),
                attachments.size() == 1 ? "" : "s", dry_run ? "freeing" : "freed",
                static_cast<long long>(freed), kept, kept == 1 ? "" : "s");
  }
  return failed ? kFailure : kOk;
}

}  // namespace tool
}  // namespace quorvel

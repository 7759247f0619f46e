// stats: what an operator watches on a queue that runs for months: the
// backlog and how old its oldest message is, the rates at which messages
// arrive and leave, the space the archive and the attachments take, and
// whether a consumer is attached. It reads the store files under the
// queue's lock, as status does, and changes nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "host/host.h"
#include "platform/platform.h"
#include "store/formats.h"
#include "store_reader.h"

namespace quorvel {
namespace tool {
namespace {

const char kStatsHelp[] =
    "Usage: quorvel stats DIR [--watch SECONDS [--count N]] [--json]\n"
    "\n"
    "Shows the backlog (messages, bytes and file sets from the reader's position\n"
    "to the writer's published end), how old the oldest waiting message is, the\n"
    "archive's and the attachment folder's sizes, and whether a consumer has\n"
    "the queue open now. Changes nothing.\n"
    "\n"
    "  --watch S   show the figures again every S seconds (2, 0.5, 1m) until\n"
    "              Ctrl+C, with the messages that arrived and were delivered in\n"
    "              each interval and their rates\n"
    "  --count N   with --watch: stop after N showings\n"
    "  --json      one JSON object per showing, on one line (its fields are in\n"
    "              quorvel(1))\n"
    "\n"
    "The age of the oldest waiting message is known only within bounds: it was\n"
    "written after its file set began (the date in the set's number, and the\n"
    "last write of the set before it) and no later than the set's data file was\n"
    "last written. Whether a consumer is attached is seen from its one-consumer\n"
    "lock; a producer holds no lock between calls, so whether one is attached\n"
    "is shown as unknown.\n"
    "\n"
    "Exit code 0, 1 when a figure could not be read (a 'problem:' line says which)\n"
    "or DIR is not a queue directory, 2 for a usage error.\n";

// Ten seconds. A sample that does not get the lock in that time is still taken, with a problem
// line beside its figures.
constexpr int kLockPatienceMs = 10000;

// Atomic because OnStop may be called from a signal handler or another thread while the watch loop
// reads the flag. OnStop does nothing but store it, which keeps it fit for such a place.
std::atomic<bool> g_stop{false};
void OnStop() { g_stop.store(true); }

// Local midnight at the start of a file number's date, in seconds since 1970.
std::int64_t StartOfDate(const std::string& file_no) {
  std::tm day{};
  // tm counts years from 1900 and months from 0: 202612250000 becomes year 126, month 11, day 25.
  // The last four digits are not used, so sets of the same day share one midnight.
  day.tm_year = std::stoi(file_no.substr(0, 4)) - 1900;
  day.tm_mon = std::stoi(file_no.substr(4, 2)) - 1;
  day.tm_mday = std::stoi(file_no.substr(6, 2));
  // Leaves it to mktime to find out whether summer time held on that date. A fixed 0 would put
  // summer dates an hour off where clocks change.
  day.tm_isdst = -1;
  const std::time_t start = std::mktime(&day);
  // A failed conversion stays -1, so it loses to a known time in the std::max of FindOldest.
  return start == static_cast<std::time_t>(-1) ? -1 : static_cast<std::int64_t>(start);
}

std::string Clock(std::int64_t seconds) {
  const std::time_t when = static_cast<std::time_t>(seconds);
  // localtime returns a shared buffer that the next call may overwrite, so the text is formatted
  // into a local array at once.
  const std::tm* local = std::localtime(&when);
  if (local == nullptr) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", local);
  return text;
}

std::string Span(std::int64_t seconds) {
  // A file's time can lie ahead of the clock just read; such an age is shown as 0s.
  if (seconds < 0) seconds = 0;
  char text[48];
  // Shows the two largest units and moves to the next only at two of it: 119 gives "119s", 120
  // gives "2m 00s", 7199 gives "119m 59s", and 200000 gives "2d 07h".
  if (seconds < 120) {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(seconds));
  } else if (seconds < 7200) {
    std::snprintf(text, sizeof text, "%lldm %02llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else if (seconds < 2 * 86400) {
    std::snprintf(text, sizeof text, "%lldh %02lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60));
  } else {
    std::snprintf(text, sizeof text, "%lldd %02lldh", static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds / 3600 % 24));
  }
  return text;
}

// The bounds on when the oldest waiting message was written.
struct OldestWaiting {
  // False when no waiting message was found; the other fields then mean nothing, and the output
  // says so instead of showing them.
  bool known = false;
  std::string file_set;
  std::int64_t written_after = -1;  // seconds since 1970
  std::int64_t written_by = -1;
};

// One look at the queue.
struct Sample {
  // Two clocks for two purposes: the steady one measures the interval between samples and does not
  // jump when the system time is set, while the wall clock is compared with file times to get an
  // age.
  std::int64_t steady_ns = 0;
  std::int64_t wall = 0;
  // While this or reader_known is false, the backlog figures stay at zero and no rates are worked
  // out.
  bool writer_known = false;
  StorePosition writer;
  bool reader_known = false;
  StorePosition reader;
  long messages = 0;
  std::int64_t bytes = 0;
  int sets = 0;
  OldestWaiting oldest;
  int archived_sets = 0;
  int archive_files = 0;
  std::int64_t archive_bytes = 0;
  int attachment_files = 0;
  std::int64_t attachment_bytes = 0;
  std::string consumer;
  // One entry here is enough to make the command's exit code 1.
  std::vector<std::string> problems;
};

// When the set before `file_no` was last written: the latest moment the
// writer can have started `file_no`, or -1 when no set before it is left.
std::int64_t PreviousSetWritten(const std::string& dir, const StoreSnapshot& snapshot,
                                const std::string& file_no) {
  std::string previous;
  for (const LiveSet& set : snapshot.live) {
    // Looks for the highest number below file_no among live and archived sets alike, since the set
    // before may have been archived already. With 202612240000 and 202612250000 archived, the set
    // before 202612260000 is 202612250000.
    if (set.file_no < file_no && set.has_data) previous = std::max(previous, set.file_no);
  }
  for (const std::string& archived : snapshot.archived) {
    if (archived < file_no) previous = std::max(previous, archived);
  }
  if (previous.empty()) return -1;
  // The live data file is tried first, and the archived copy when the live one gives no time.
  const std::int64_t live = LastWritten(store::DataPath(dir, previous));
  return live >= 0 ? live : LastWritten(store::ArchivedDataPath(store::ArchiveDir(dir), previous));
}

OldestWaiting FindOldest(const std::string& dir, const StoreSnapshot& snapshot,
                         const Sample& sample) {
  OldestWaiting oldest;
  if (sample.messages == 0) return oldest;
  // The first set from the reader's on that holds a waiting record.
  for (const LiveSet& set : snapshot.live) {
    // Relies on snapshot.live running from oldest to newest, so that the first set with a waiting
    // record is the oldest. Sets before the reader or after the writer are left out.
    if (set.file_no < sample.reader.file_set || set.file_no > sample.writer.file_set) continue;
    // In the reader's own set counting begins at its offset, since earlier records are consumed;
    // in later sets it begins at 0.
    const StorePosition from{set.file_no,
                             set.file_no == sample.reader.file_set ? sample.reader.offset : 0};
    const StorePosition to{set.file_no, ReadableEnd(set)};
    std::int64_t bytes = 0;
    // A set in the range can have nothing waiting, for instance when the reader stands at the end
    // of its set and has not moved on. The oldest message is then in a later set.
    if (RecordsBetween(dir, from, to, &bytes) == 0) continue;
    oldest.known = true;
    oldest.file_set = set.file_no;
    oldest.written_by = LastWritten(store::DataPath(dir, set.file_no));
    // Both are lower bounds, so the later one is the tighter. If the set before was last written
    // at 08:30 on the set's own date, 08:30 wins over midnight; an unknown time is -1 and drops
    // out.
    oldest.written_after =
        std::max(StartOfDate(set.file_no), PreviousSetWritten(dir, snapshot, set.file_no));
    // File times and dates can contradict each other, for example after a clock change. The lower
    // bound is then pulled down to the upper one, so that the range does not run backwards.
    if (oldest.written_by >= 0 && oldest.written_after > oldest.written_by) {
      oldest.written_after = oldest.written_by;
    }
    return oldest;
  }
  return oldest;
}

Sample TakeSample(const std::string& dir) {
  Sample sample;
  // Asked before the queue's lock is taken, the order in which the repair command takes the two
  // locks as well. The answer is therefore slightly older than the figures below it.
  sample.consumer = ConsumerAttached(dir);
  // Held until the function returns, so that snapshot, record counts and folder sizes belong to
  // one state of the queue.
  QueueLock lock(dir, kLockPatienceMs);
  if (!lock.held()) {
    sample.problems.push_back(
        "the queue's lock could not be taken; the figures may be "
        "mid-change");
  }
  // Both clocks are read after the wait for the lock, close to the moment the positions are read.
  // Read earlier, a wait of several seconds would distort the interval behind the rates.
  sample.steady_ns = host::NowNs();
  sample.wall = WallClockNow();
  const StoreSnapshot snapshot = ReadSnapshot(dir);
  if (snapshot.writer.valid) {
    const LiveSet* set = snapshot.Find(snapshot.writer.file_no);
    // The writer's position needs a valid file number, a live set of that number and a valid
    // pointer record in it; if one is lacking, it stays unknown.
    if (set != nullptr && set->in.valid) {
      sample.writer_known = true;
      sample.writer = StorePosition{set->file_no, ReadableEnd(*set)};
    }
  }
  // A file that is absent is not reported here, since a queue nobody has written to has no
  // writer's position yet. The reader is treated the same way below.
  if (snapshot.writer.present && !sample.writer_known) {
    sample.problems.push_back("the writer's position cannot be read ('quorvel status " + dir +
                              "' says why)");
  }
  sample.reader_known = ReaderStart(snapshot, &sample.reader.file_set, &sample.reader.offset);
  if (snapshot.reader.present && !sample.reader_known) {
    sample.problems.push_back("the reader's position cannot be read ('quorvel repair " + dir +
                              "' says why)");
  }
  if (sample.writer_known && sample.reader_known) {
    sample.messages = RecordsBetween(dir, sample.reader, sample.writer, &sample.bytes);
    for (const LiveSet& set : snapshot.live) {
      // Both ends count, so a reader and a writer in the same set give 1.
      if (set.file_no >= sample.reader.file_set && set.file_no <= sample.writer.file_set) {
        ++sample.sets;
      }
    }
    // Must come after the count and both positions are filled in, because FindOldest reads them
    // from the sample.
    sample.oldest = FindOldest(dir, snapshot, sample);
  }
  sample.archived_sets = static_cast<int>(snapshot.archived.size());
  const std::string archive = store::ArchiveDir(dir);
  for (const std::string& folder : {archive, store::AttachmentDir(dir)}) {
    // An unreadable folder would otherwise show up as an empty one. The sample goes on, and the
    // problem line tells the operator not to rely on that size.
    if (!CanList(folder)) sample.problems.push_back("the folder " + folder + " cannot be read");
  }
  for (const std::string& name : platform::Current().FindFiles(archive + "*")) {
    if (name == "." || name == ".." || host::IsDirectory(archive + name)) continue;
    ++sample.archive_files;
    // A negative size means the file could not be measured. It counts as 0 bytes, so that it does
    // not lower the total, though the file itself is still counted.
    sample.archive_bytes += std::max<std::int64_t>(host::FileSize(archive + name), 0);
  }
  sample.attachment_files = snapshot.attachment_files;
  sample.attachment_bytes = snapshot.attachment_bytes;
  return sample;
}

// What moved between two looks.
struct Rates {
  bool known = false;
  double seconds = 0;
  long arrived = 0;
  long delivered = 0;
};

Rates Between(const std::string& dir, const Sample& before, const Sample& after) {
  Rates rates;
  // Without all four positions there is nothing to count between, and known stays false.
  if (!before.writer_known || !after.writer_known || !before.reader_known || !after.reader_known) {
    return rates;
  }
  std::int64_t bytes = 0;
  rates.known = true;
  // The measured time, not the S of --watch: sampling, and waiting for the lock, make the real
  // interval longer.
  rates.seconds = static_cast<double>(after.steady_ns - before.steady_ns) / 1e9;
  // Counts the records between the old and new positions instead of comparing backlogs, which
  // would hide traffic: with 5 arrived and 5 delivered, the backlog is unchanged. The byte count
  // is required by the call and not used.
  rates.arrived = RecordsBetween(dir, before.writer, after.writer, &bytes);
  rates.delivered = RecordsBetween(dir, before.reader, after.reader, &bytes);
  return rates;
}

std::string Count(std::int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

std::string JsonLine(const std::string& dir, const Sample& sample, const Rates* rates) {
  std::string out = "{\"version\": 1, \"directory\": " + JsonString(dir) +
                    ", \"time\": " + std::to_string(sample.wall);
  out += ", \"backlog\": {\"messages\": " + std::to_string(sample.messages) +
         ", \"bytes\": " + std::to_string(sample.bytes) +
         ", \"file_sets\": " + std::to_string(sample.sets) + "}";
  out += ", \"oldest_waiting\": ";
  if (sample.oldest.known) {
    const OldestWaiting& oldest = sample.oldest;
    // The two bounds change places when turned into ages. With a wall time of 1000, written_after
    // 400 and written_by 900, the age is at most 600 and at least 100 seconds.
    out += "{\"file_set\": " + JsonString(oldest.file_set) +
           ", \"written_after\": " + std::to_string(oldest.written_after) +
           ", \"written_by\": " + std::to_string(oldest.written_by) +
           ", \"age_seconds_at_most\": " + std::to_string(sample.wall - oldest.written_after) +
           ", \"age_seconds_at_least\": " +
           std::to_string(std::max<std::int64_t>(sample.wall - oldest.written_by, 0)) + "}";
  } else {
    out += "null";
  }
  out += ", \"rates\": ";
  // The first showing has no earlier sample and passes no rates. The test for seconds above 0
  // guards the divisions below; in the other cases the field is still there, as null.
  if (rates != nullptr && rates->known && rates->seconds > 0) {
    out += "{\"interval_seconds\": " + Number(rates->seconds) +
           ", \"arrived\": " + std::to_string(rates->arrived) +
           ", \"delivered\": " + std::to_string(rates->delivered) +
           ", \"arrivals_per_second\": " + Number(rates->arrived / rates->seconds) +
           ", \"deliveries_per_second\": " + Number(rates->delivered / rates->seconds) + "}";
  } else {
    out += "null";
  }
  out += ", \"archive\": {\"file_sets\": " + std::to_string(sample.archived_sets) +
         ", \"files\": " + std::to_string(sample.archive_files) +
         ", \"bytes\": " + std::to_string(sample.archive_bytes) + "}";
  out += ", \"attachments\": {\"files\": " + std::to_string(sample.attachment_files) +
         ", \"bytes\": " + std::to_string(sample.attachment_bytes) + "}";
  out += ", \"consumer_attached\": " + JsonString(sample.consumer) +
         ", \"producer_attached\": \"unknown\"";
  out += ", \"problems\": [";
  for (std::size_t i = 0; i < sample.problems.size(); ++i) {
    // JsonString makes each problem a JSON string; the texts contain folder names, which may hold
    // characters that JSON does not take as they are.
    out += (i == 0 ? "" : ", ") + JsonString(sample.problems[i]);
  }
  return out + "]}\n";
}

std::string TextBlock(const std::string& dir, const Sample& sample, const Rates* rates) {
  std::string out;
  auto line = [&](const char* key, const std::string& value) {
    char head[32];
    // Pads the key to 24 columns so that the values line up. The longest key, "oldest waiting
    // message:", has 23 characters and so keeps one blank.
    std::snprintf(head, sizeof head, "%-24s", key);
    out += head + value + "\n";
  };
  line("queue directory:", dir);
  line("backlog:", Count(sample.messages, "message", "messages") + ", " +
                       Count(sample.bytes, "byte", "bytes") + ", " +
                       Count(sample.sets, "file set", "file sets"));
  if (sample.oldest.known) {
    const OldestWaiting& oldest = sample.oldest;
    line("oldest waiting message:", "at most " + Span(sample.wall - oldest.written_after) +
                                        " old (file set " + oldest.file_set + ", written between " +
                                        Clock(oldest.written_after) + " and " +
                                        Clock(oldest.written_by) + ")");
  } else {
    line("oldest waiting message:", "none waiting");
  }
  // Where JSON writes null, the text leaves both lines out.
  if (rates != nullptr && rates->known && rates->seconds > 0) {
    line("arrived:", Count(rates->arrived, "message", "messages") + " in " +
                         Number(rates->seconds) + " s (" + Number(rates->arrived / rates->seconds) +
                         " a second)");
    line("delivered:", Count(rates->delivered, "message", "messages") + " in " +
                           Number(rates->seconds) + " s (" +
                           Number(rates->delivered / rates->seconds) + " a second)");
  }
  line("archive:", Count(sample.archived_sets, "file set", "file sets") + ", " +
                       Count(sample.archive_files, "file", "files") + ", " +
                       Count(sample.archive_bytes, "byte", "bytes"));
  line("attachment folder:", Count(sample.attachment_files, "file", "files") + ", " +
                                 Count(sample.attachment_bytes, "byte", "bytes"));
  line("consumer attached:", sample.consumer);
  line("producer attached:", "unknown (a producer holds no lock between calls)");
  for (const std::string& problem : sample.problems) line("problem:", problem);
  return out;
}

}  // namespace

int StatsCommand(const Words& words) {
  Args args;
  if (!args.Parse("stats", words, {"--watch", "--count"}, {"--json"})) return kUsage;
  if (args.help()) {
    std::fputs(kStatsHelp, stdout);
    return kOk;
  }
  if (args.positional().size() != 1) return UsageError("stats", "give exactly one directory");
  std::int64_t watch_ms = -1;
  // The 100 is the least time accepted, in milliseconds. Without --watch, watch_ms stays -1, which
  // the code below takes as a single showing.
  if (args.Has("--watch") && !ParseDuration(args.Value("--watch"), 100, &watch_ms)) {
    return UsageError("stats",
                      "--watch needs a number of seconds of at least 0.1, such as 2 "
                      "or 1m");
  }
  long count = -1;
  if (args.Has("--count")) {
    if (watch_ms < 0) return UsageError("stats", "--count goes with --watch");
    if (!ParseCount(args.Value("--count"), 1, 999999999, &count)) {
      return UsageError("stats", "--count needs a whole number of at least 1");
    }
  }
  const bool json = args.Has("--json");
  const std::string dir = QueueDirArgument(args.positional()[0]);
  if (!RequireQueueDir(dir)) return kFailure;
  // Set before the first sample, so that an interrupt while a sample waits for the lock is noted:
  // that showing is finished and the loop then ends.
  host::OnInterrupt(OnStop);

  Sample previous = TakeSample(dir);
  long shown = 0;
  bool problems = false;
  for (;;) {
    // The first pass shows the sample taken above; later passes take a fresh one and compare it
    // with the last.
    const Sample sample = shown == 0 ? previous : TakeSample(dir);
    Rates rates;
    if (shown > 0) rates = Between(dir, previous, sample);
    const std::string text =
        json ? JsonLine(dir, sample, shown > 0 ? &rates : nullptr)
             : (shown > 0 ? "\n" : "") + TextBlock(dir, sample, shown > 0 ? &rates : nullptr);
    std::fputs(text.c_str(), stdout);
    // Flushed at each showing so that a program reading through a pipe gets it at once. A failed
    // flush, as when that reader has gone, ends the watch instead of letting it run on unseen.
    if (std::fflush(stdout) != 0) return kFailure;
    // Moves on with each pass, so that the rates cover the last interval and not the whole watch.
    previous = sample;
    ++shown;
    // Stays set: one sample with a problem makes a long watch end with exit code 1, even if later
    // ones had none.
    if (!sample.problems.empty()) problems = true;
    // Tested before the sleep, so that the last showing is not followed by an idle interval. A
    // count of -1 means no limit.
    if (watch_ms < 0 || (count > 0 && shown >= count)) break;
    // Sleeps in short steps, so that Ctrl+C ends the watch at once.
    const std::int64_t until = host::NowNs() + watch_ms * 1000000;
    while (!g_stop.load() && host::NowNs() < until) host::SleepMs(50);
    // An interrupt during the sleep ends the watch without one more showing.
    if (g_stop.load()) break;
  }
  return problems ? kFailure : kOk;
}

}  // namespace tool
}  // namespace quorvel

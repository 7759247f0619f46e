// Message traffic for the process, crash and fault tests: the bodies the
// producers send, the helper processes' ledgers (acknowledgements and
// delivery logs), an independent reading of the store's bytes, and the checks
// of what a user of the queue relies on.
//
// Bodies are "seq:<n>:" followed by lower-case letters, their length and
// letters a function of n, so that any delivered body can be checked
// against what was sent without keeping a copy. Lower-case letters, digits
// and ':' can never line up as a record header ("MA"/"MN") or a trailer
// (CR, LF), so a damaged region cannot accidentally read as a message.
#ifndef QUORVEL_TESTS_TRAFFIC_H_
#define QUORVEL_TESTS_TRAFFIC_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "platform/platform.h"
#include "queue/file_queue.h"
#include "store/formats.h"
#include "store/record_scanner.h"
#include "support/helper_process.h"
#include "support/platform/testing_platform.h"

namespace quorvel {
namespace test {
namespace traffic {

// The size of the body of message `seq` for bodies of `min` to `max` bytes.
// Every `big_every`-th message is big (at least three quarters of `max`),
// the others small, so that size rollovers come regularly without making
// every message expensive.
struct SizeRule {
  int min = 16;
  int max = 400;
  int big_every = 0;  // 0: no big messages
  int big_max = 19934;
};

inline std::uint32_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<std::uint32_t>(x);
}

inline int BodySize(long seq, const SizeRule& rule) {
  const std::uint32_t h = Mix(static_cast<std::uint64_t>(seq));
  if (rule.big_every > 0 && seq % rule.big_every == 0) {
    const int low = rule.big_max - rule.big_max / 4;
    return low + static_cast<int>(h % static_cast<std::uint32_t>(rule.big_max - low + 1));
  }
  return rule.min + static_cast<int>(h % static_cast<std::uint32_t>(rule.max - rule.min + 1));
}

inline std::string Body(long seq, const SizeRule& rule) {
  std::string body = "seq:" + std::to_string(seq) + ":";
  const std::size_t size =
      std::max<std::size_t>(static_cast<std::size_t>(BodySize(seq, rule)), body.size());
  std::uint32_t state = Mix(static_cast<std::uint64_t>(seq) * 7919 + 1);
  while (body.size() < size) {
    state = state * 1103515245u + 12345u;
    body += static_cast<char>('a' + (state >> 16) % 26);
  }
  return body;
}

// The sequence number of a body, or -1 when it is not a body of ours.
inline long SeqOf(const std::string& body) {
  if (body.compare(0, 4, "seq:") != 0) return -1;
  const std::size_t colon = body.find(':', 4);
  if (colon == std::string::npos || colon == 4) return -1;
  long seq = 0;
  for (std::size_t i = 4; i < colon; ++i) {
    if (body[i] < '0' || body[i] > '9') return -1;
    seq = seq * 10 + (body[i] - '0');
  }
  return seq;
}

// Command-line words of the helpers: "key=value" pairs.
inline std::string Arg(const std::vector<std::string>& args, const std::string& key,
                       const std::string& fallback = "") {
  for (const std::string& word : args) {
    if (word.compare(0, key.size() + 1, key + "=") == 0) return word.substr(key.size() + 1);
  }
  return fallback;
}
inline long ArgLong(const std::vector<std::string>& args, const std::string& key,
                    long fallback = 0) {
  const std::string value = Arg(args, key);
  return value.empty() ? fallback : std::strtol(value.c_str(), nullptr, 10);
}

inline std::vector<std::string> RuleArgs(const SizeRule& rule) {
  return {"min=" + std::to_string(rule.min), "max=" + std::to_string(rule.max),
          "big_every=" + std::to_string(rule.big_every), "big_max=" + std::to_string(rule.big_max)};
}
inline SizeRule RuleFromArgs(const std::vector<std::string>& args) {
  SizeRule rule;
  rule.min = static_cast<int>(ArgLong(args, "min", rule.min));
  rule.max = static_cast<int>(ArgLong(args, "max", rule.max));
  rule.big_every = static_cast<int>(ArgLong(args, "big_every", rule.big_every));
  rule.big_max = static_cast<int>(ArgLong(args, "big_max", rule.big_max));
  return rule;
}

// How a drain goes: it ends after `quiet` empty answers in a row (a
// rollover answers -3 too, so one alone does not mean the queue is empty)
// or after `calls` calls. Every message taken must be the body its number
// gives under `rule_of(seq)`. A Dequeue that answers neither 0 nor -3 goes
// to `on_failure`, which returns false to end the drain; without one, it
// fails the test and counts as an empty answer.
struct DrainPlan {
  int quiet = 10;
  int calls = 1000;
  std::function<SizeRule(long seq)> rule_of;
  std::function<bool(int result)> on_failure;
};

// Takes every waiting message with commit; returns their numbers in the
// order they came.
inline std::vector<long> Drain(CFileQueue& consumer, const DrainPlan& plan) {
  std::vector<long> taken;
  std::vector<char> body(store::kRecordBufferSize);
  char name[store::kAttachNameLength + 1];
  int quiet = 0;
  for (int calls = 0; quiet < plan.quiet && calls < plan.calls; ++calls) {
    int length = 0;
    const int result = consumer.Dequeue(body.data(), &length, 1, name);
    if (result == 0) {
      const std::string text(body.data(), static_cast<std::size_t>(length));
      const long seq = SeqOf(text);
      EXPECT_EQ(text, Body(seq, plan.rule_of(seq))) << "a message not as sent";
      taken.push_back(seq);
      quiet = 0;
    } else if (result == -3) {
      ++quiet;
    } else if (plan.on_failure) {
      if (!plan.on_failure(result)) break;
    } else {
      ADD_FAILURE() << "Dequeue returned " << result << " in a drain";
      ++quiet;
    }
  }
  return taken;
}

// The whole file, or "" when it does not exist (no test failure: helpers
// that were killed early may not have made theirs).
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The complete lines of a file; a last line without its line end was cut
// short by a kill and does not count.
inline std::vector<std::string> CompleteLines(const std::string& path) {
  const std::string text = Slurp(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// What a producer helper's ledger says: "A <seq>" after each Enqueue that
// returned 0, "F <seq>" after each that did not.
struct ProducerLedger {
  std::set<long> acknowledged;
  std::set<long> failed;
  long last_acknowledged = -1;
};
inline void ReadProducerLedger(const std::string& path, ProducerLedger* ledger) {
  for (const std::string& line : CompleteLines(path)) {
    if (line.size() < 3) continue;
    const long seq = std::strtol(line.c_str() + 2, nullptr, 10);
    if (line[0] == 'A') {
      ledger->acknowledged.insert(seq);
      ledger->last_acknowledged = std::max(ledger->last_acknowledged, seq);
    } else if (line[0] == 'F') {
      ledger->failed.insert(seq);
    }
  }
}

// One record found in the store.
struct StoredRecord {
  std::string file_no;
  std::int64_t offset;
  std::string body;
};

// The published records of one DATA file: those that lie whole before the
// published end, found by the store's one rule for a record
// (store/record_scanner.h), anything else passed over a byte at a time.
// `skipped` receives the number of bytes passed over.
inline std::vector<StoredRecord> ScanData(const std::string& file_no, const std::string& bytes,
                                          std::int64_t published_end,
                                          std::int64_t* skipped = nullptr) {
  std::vector<StoredRecord> records;
  const std::int64_t size = static_cast<std::int64_t>(bytes.size());
  const std::int64_t end = std::min(published_end, size);
  std::int64_t offset = 0;
  while (offset < end) {
    store::RecordHeader header;
    const std::int64_t found = store::FindRecord(bytes.data(), end, offset, &header);
    if (skipped != nullptr) *skipped += (found < 0 ? end : found) - offset;
    if (found < 0) break;
    records.push_back(
        StoredRecord{file_no, found,
                     bytes.substr(static_cast<std::size_t>(found + store::kHeaderLength),
                                  static_cast<std::size_t>(header.body_length))});
    offset = found + store::RecordSize(header.body_length);
  }
  return records;
}

// The file numbers of the store, in the queue folder (.DAT) and in its
// Archive folder (.ARC), with the kinds of file each has in each place.
struct FileSetPlaces {
  std::set<std::string> in_queue;    // "PTRIN", "DATA", "PTROUT"
  std::set<std::string> in_archive;  // the same
};
inline std::map<std::string, FileSetPlaces> ListFileSets(const std::string& dir) {
  platform::Platform& os = platform::Default();
  const std::string archive = store::ArchiveDir(dir);
  std::map<std::string, FileSetPlaces> sets;
  for (const std::string prefix : {"PTRIN", "PTROUT", "DATA"}) {
    for (int place = 0; place < 2; ++place) {
      const std::string folder = place == 0 ? dir : archive;
      const std::string ending = place == 0 ? ".DAT" : ".ARC";
      for (const std::string& name : os.FindFiles(folder + prefix + "*" + ending)) {
        const std::string file_no = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        if (file_no.size() != static_cast<std::size_t>(store::kFileNoLength)) continue;
        (place == 0 ? sets[file_no].in_queue : sets[file_no].in_archive).insert(prefix);
      }
    }
  }
  return sets;
}

// Every record of the store that a reader delivers, oldest file set first:
// in every set those before its published end (a set whose pointer file
// cannot be read, to its physical end, as the reader reads it).
// `kept`, when given, is a folder where an operator's job has moved whole
// archived sets (their three .ARC files) to make room; they count too.
inline std::vector<StoredRecord> ScanStore(const std::string& dir, std::int64_t* skipped = nullptr,
                                           const std::string& kept = "") {
  std::vector<StoredRecord> all;
  if (!kept.empty()) {
    for (const std::string& name : platform::Default().FindFiles(kept + "PTRIN*.ARC")) {
      const std::string file_no = name.substr(5, store::kFileNoLength);
      const std::string data = Slurp(store::ArchivedDataPath(kept, file_no));
      const std::string ptr = Slurp(store::ArchivedPtrInPath(kept, file_no));
      std::int64_t end = static_cast<std::int64_t>(data.size());
      if (ptr.size() >= static_cast<std::size_t>(store::kPtrRecordLength)) {
        end = store::ParsePtrRecord(ptr.data()).offset;
      }
      std::vector<StoredRecord> records = ScanData(file_no, data, end, skipped);
      all.insert(all.end(), records.begin(), records.end());
    }
  }
  const std::string archive = store::ArchiveDir(dir);
  const std::string no = Slurp(store::FileNoPath(dir, store::kInSide));
  const std::string writer = no.size() >= static_cast<std::size_t>(store::kFileNoLength)
                                 ? no.substr(no.size() - store::kFileNoLength)
                                 : std::string();
  for (const auto& entry : ListFileSets(dir)) {
    const std::string& file_no = entry.first;
    const bool data_archived = entry.second.in_archive.count("DATA") > 0;
    const std::string data = Slurp(data_archived ? store::ArchivedDataPath(archive, file_no)
                                                 : store::DataPath(dir, file_no));
    std::int64_t end = static_cast<std::int64_t>(data.size());
    const bool ptr_archived = entry.second.in_archive.count("PTRIN") > 0;
    const std::string ptr = Slurp(ptr_archived ? store::ArchivedPtrInPath(archive, file_no)
                                               : store::PtrPath(dir, store::kInSide, file_no));
    if (ptr.size() >= static_cast<std::size_t>(store::kPtrRecordLength)) {
      end = store::ParsePtrRecord(ptr.data()).offset;
    } else if (file_no == writer) {
      continue;
    }
    std::vector<StoredRecord> records = ScanData(file_no, data, end, skipped);
    all.insert(all.end(), records.begin(), records.end());
  }
  return all;
}

// Every file set is whole in one place: all of it in the queue folder, or
// all three files in the Archive folder; never some here and some there,
// never missing. Returns a description of every set that is not.
inline std::vector<std::string> MisplacedFileSets(const std::string& dir) {
  std::vector<std::string> problems;
  for (const auto& entry : ListFileSets(dir)) {
    const FileSetPlaces& places = entry.second;
    std::string where;
    for (const std::string& kind : places.in_queue) where += " queue:" + kind;
    for (const std::string& kind : places.in_archive) where += " archive:" + kind;
    const bool both = !places.in_queue.empty() && !places.in_archive.empty();
    const bool whole_archive = places.in_archive.size() == 3;
    const bool writer_files = places.in_queue.count("PTRIN") > 0 && places.in_queue.count("DATA");
    if (both || (!places.in_archive.empty() && !whole_archive) ||
        (places.in_archive.empty() && !writer_files)) {
      problems.push_back(entry.first + where);
    }
  }
  return problems;
}

// How many PTROUT files the queue folder holds.
inline int PtrOutCount(const std::string& dir) {
  return static_cast<int>(platform::Default().FindFiles(dir + "PTROUT*.DAT").size());
}

// The figures of a run with crashes, and the checks on them.
struct Figures {
  int producer_kills = 0;
  int consumer_kills = 0;
  long acknowledged = 0;
  long delivered = 0;     // deliveries logged, repeats included
  long lost = 0;          // acknowledged, never delivered
  long stored_twice = 0;  // acknowledged, outside any crash's reach, found twice in the store
  long surfaced = 0;      // records a dead producer never published that became visible later
  long resent = 0;        // in flight at a crash, stored again by the restarted producer
  long redelivered = 0;   // delivered more often than stored
  // Of those, the ones that are not the last message of a consumer that was
  // killed coming again first thing in its successor: a reader that went
  // back further than its last uncommitted message.
  long replayed = 0;
  long invented = 0;               // delivered, but never sent or not as sent
  long out_of_order = 0;           // deliveries that went backwards
  std::int64_t skipped_bytes = 0;  // damaged bytes inside the published regions
  // The first few deliveries behind the out-of-order and replayed counts,
  // with the file sets and offsets that hold them.
  std::string anomalies;

  std::string Line(const std::string& name) const {
    std::ostringstream line;
    line << "[figures] " << name << ": kills " << producer_kills + consumer_kills << " (producer "
         << producer_kills << ", consumer " << consumer_kills << "), acknowledged " << acknowledged
         << ", delivered " << delivered << ", lost " << lost << ", stored twice " << stored_twice
         << ", unpublished surfaced " << surfaced << ", resent " << resent << ", redelivered "
         << redelivered << " (replayed " << replayed << "), invented " << invented
         << ", out of order " << out_of_order << ", damaged bytes skipped " << skipped_bytes;
    return line.str();
  }
};

// What every run with kills must show: nothing acknowledged lost, nothing
// invented or stored twice, nothing out of order, and no repeat beyond the
// one a killed consumer may leave behind (its last uncommitted message).
inline void ExpectKillsLostNothing(const Figures& figures, int consumer_kills) {
  EXPECT_EQ(figures.lost, 0) << figures.anomalies;
  EXPECT_EQ(figures.invented, 0);
  EXPECT_EQ(figures.stored_twice, 0);
  EXPECT_EQ(figures.replayed, 0) << figures.anomalies;
  EXPECT_EQ(figures.out_of_order, 0) << figures.anomalies;
  EXPECT_LE(figures.redelivered, consumer_kills) << figures.anomalies;
}

// Everything a run with crashes knows at its end, and the reckoning.
struct Reckoning {
  SizeRule rule;
  std::vector<std::string> producer_ledgers;
  std::vector<std::string> consumer_logs;
  // Messages that were being sent when a producer died, or whose Enqueue
  // failed: the caller had no 0 for them (or never saw it) and sends them
  // again, so they may be stored twice.
  std::set<long> in_flight;
  // Of those, the ones seen as a complete but unpublished record right
  // after the producer died.
  std::set<long> unpublished;
  // Where archived sets were moved to make room, if anywhere.
  std::string kept_archive;

  Figures Reckon(const std::string& dir, int producer_kills, int consumer_kills) const {
    Figures figures;
    figures.producer_kills = producer_kills;
    figures.consumer_kills = consumer_kills;
    ProducerLedger ledger;
    for (const std::string& path : producer_ledgers) ReadProducerLedger(path, &ledger);
    figures.acknowledged = static_cast<long>(ledger.acknowledged.size());

    std::map<long, long> stored;
    std::map<long, std::string> where;
    for (const StoredRecord& record : ScanStore(dir, &figures.skipped_bytes, kept_archive)) {
      const long seq = SeqOf(record.body);
      if (seq < 0) continue;
      ++stored[seq];
      where[seq] += " " + record.file_no + "@" + std::to_string(record.offset);
    }
    int anomalies = 0;
    const auto note = [&](const char* what, long seq, long after) {
      if (++anomalies > 5) return;
      figures.anomalies += std::string("\n  ") + what + " " + std::to_string(seq) + " (" +
                           where[seq] + " ) after " + std::to_string(after) + " (" + where[after] +
                           " )";
    };

    std::map<long, long> delivered;
    std::map<long, long> explained;  // repeats at the start of a run
    long previous = -1;
    for (const std::string& path : consumer_logs) {
      bool first_of_run = true;
      for (const std::string& body : CompleteLines(path)) {
        ++figures.delivered;
        const long seq = SeqOf(body);
        if (seq < 0 || body != Body(seq, rule)) {
          ++figures.invented;
          continue;
        }
        // A delivery beyond the copies in the store is a repeat of the
        // reader's; the one repeat a kill explains is the previous run's
        // last message, first thing in the next run. Such a repeat may be of
        // the first of two stored copies of a message, so it widens what the
        // later deliveries of that message may count up to.
        const long copies = stored.count(seq) ? stored[seq] : 0;
        if (first_of_run && seq == previous) ++explained[seq];
        const bool replay = ++delivered[seq] > copies + explained[seq] && copies > 0;
        if (replay) {
          ++figures.replayed;
          note("replayed", seq, previous);
        }
        // Repeats come right behind the first delivery; anything else that
        // goes backwards, and is not a replay, is out of order.
        if (seq < previous && !replay) {
          ++figures.out_of_order;
          note("out of order", seq, previous);
        }
        previous = seq;
        first_of_run = false;
      }
    }

    for (long seq : ledger.acknowledged) {
      if (delivered.count(seq) == 0) {
        ++figures.lost;
        note("lost", seq, seq - 1);
      }
    }
    for (const auto& entry : stored) {
      if (entry.second < 2) continue;
      const bool crash_reach = in_flight.count(entry.first) > 0 || ledger.failed.count(entry.first);
      if (!crash_reach) {
        if (ledger.acknowledged.count(entry.first)) ++figures.stored_twice;
      } else if (unpublished.count(entry.first)) {
        ++figures.surfaced;
      } else {
        ++figures.resent;
      }
    }
    for (const auto& entry : delivered) {
      auto it = stored.find(entry.first);
      const long copies = it == stored.end() ? 0 : it->second;
      if (copies == 0) ++figures.invented;
      if (entry.second > copies) figures.redelivered += entry.second - copies;
    }
    return figures;
  }
};

// Waits for a helper to end and returns its exit code; one that does not end
// within `milliseconds` is killed and fails the test.
inline int Reap(host::Child* child, int milliseconds = kPatienceMs) {
  int code = host::Wait(*child, milliseconds);
  if (code == -1000) {
    ADD_FAILURE() << "a helper did not end in time; killing it";
    host::Kill(*child);
    code = host::Wait(*child, kPatienceMs);
  }
  host::Release(child);
  return code;
}

// A complete record at `offset` of `bytes`, or none.
inline bool RecordAt(const std::string& bytes, std::int64_t offset, std::string* body) {
  if (offset < 0 || offset >= static_cast<std::int64_t>(bytes.size())) return false;
  std::vector<StoredRecord> records =
      ScanData("", bytes.substr(static_cast<std::size_t>(offset)), store::kHeaderLength);
  if (records.empty() || records.front().offset != 0) return false;
  *body = records.front().body;
  return true;
}

// Sets one variable of this process's environment for the children started
// while the object lives, and puts back what was there before.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const std::string& name, const std::string& value) : name_(name) {
    const char* previous = std::getenv(name.c_str());
    if (previous != nullptr) previous_ = previous;
    if (!value.empty()) {
      EXPECT_TRUE(host::SetEnvironment(name_, value));
    }
  }
  ~ScopedEnvironment() { host::SetEnvironment(name_, previous_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::string previous_;
};

// Producer and consumer helpers on one queue, their ledgers and logs, and
// the final reckoning. Ledgers and logs live in a work folder beside the
// queue, never in it.
class Fleet {
 public:
  Fleet(const std::string& dir, const SizeRule& rule, long roll_every, bool real_sleep)
      : dir_(dir), roll_every_(roll_every), real_sleep_(real_sleep) {
    reckoning_.rule = rule;
    work_ = host::MakeTempDirectory("quorvel-work-");
    EXPECT_FALSE(work_.empty());
  }
  ~Fleet() {
    if (!work_.empty()) host::RemoveTree(work_);
  }
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  const std::string& work() const { return work_; }

  // The pacing of the producers and consumers started from now on, given to
  // them as QUORVEL_PACING in their environment ("" leaves the variable as
  // this process has it). A helper of the classic pacing pauses for real,
  // since its pauses are what it is there for.
  void SetPacing(const std::string& producer, const std::string& consumer) {
    producer_pacing_ = producer;
    consumer_pacing_ = consumer;
  }
  // A pause after each message of the producers started from now on, so
  // that a slow consumer is not left with a backlog it needs minutes for.
  void SetProducerPause(int milliseconds) { producer_pause_ = milliseconds; }
  // Every `every`-th message of the producers started from now on goes
  // with an attachment (0: none), so that an append holds the lock for the
  // attachment's copy too.
  void SetAttachEvery(long every) { attach_every_ = every; }
  // Whole archived sets moved out of the queue's Archive folder to `folder`
  // (with a trailing separator) still count as stored.
  void KeepArchivesIn(const std::string& folder) { reckoning_.kept_archive = folder; }

  // Starts a producer that sends `first` to `last` (or until told to stop).
  // With `wait_ready` it returns once the producer has its side open.
  // `extra` words go to the helper as they are (see traffic_producer).
  host::Child StartProducer(long first, long last, bool wait_ready = true,
                            const std::vector<std::string>& extra = {}) {
    const std::string n = std::to_string(producer_runs_++);
    const std::string ledger = work_ + "ledger-" + n;
    const std::string ready = work_ + "producer-ready-" + n;
    reckoning_.producer_ledgers.push_back(ledger);
    std::vector<std::string> args{"dir=" + dir_,
                                  "first=" + std::to_string(first),
                                  "last=" + std::to_string(last),
                                  "ledger=" + ledger,
                                  "ready=" + ready,
                                  "stop=" + work_ + "producer-stop",
                                  "roll=" + std::to_string(roll_every_),
                                  "real=" + std::to_string(RealSleep(producer_pacing_) ? 1 : 0),
                                  "pause=" + std::to_string(producer_pause_),
                                  "attach=" + std::to_string(attach_every_)};
    for (const std::string& word : RuleArgs(reckoning_.rule)) args.push_back(word);
    const ScopedEnvironment pacing("QUORVEL_PACING", producer_pacing_);
    args.insert(args.end(), extra.begin(), extra.end());
    host::Child child = StartHelper("traffic_producer", args, /*quiet=*/true);
    EXPECT_NE(child.id, 0);
    if (wait_ready) WaitForFile(ready, &child);
    return child;
  }

  // Starts a consumer that takes up to `max` messages (0: until told to
  // finish), peeking, logging, then committing each.
  host::Child StartConsumer(long max, bool wait_ready = true,
                            const std::vector<std::string>& extra = {}) {
    const std::string n = std::to_string(consumer_runs_++);
    const std::string log = work_ + "log-" + n;
    const std::string ready = work_ + "consumer-ready-" + n;
    reckoning_.consumer_logs.push_back(log);
    const ScopedEnvironment pacing("QUORVEL_PACING", consumer_pacing_);
    std::vector<std::string> args{"dir=" + dir_,
                                  "log=" + log,
                                  "ready=" + ready,
                                  "finish=" + work_ + "consumer-finish",
                                  "max=" + std::to_string(max),
                                  "real=" + std::to_string(RealSleep(consumer_pacing_) ? 1 : 0)};
    args.insert(args.end(), extra.begin(), extra.end());
    host::Child child = StartHelper("traffic_consumer", args, /*quiet=*/true);
    EXPECT_NE(child.id, 0);
    if (wait_ready) WaitForFile(ready, &child);
    return child;
  }

  long LastAcknowledged() const {
    ProducerLedger ledger;
    for (const std::string& path : reckoning_.producer_ledgers) ReadProducerLedger(path, &ledger);
    return ledger.last_acknowledged;
  }

  // After a producer died: the message it was sending is in flight, and if
  // the bytes behind the published end hold it whole, it is an unpublished
  // record that a later append will make visible.
  void NoteProducerDeath() {
    const long next = LastAcknowledged() + 1;
    reckoning_.in_flight.insert(next);
    const std::string no = Slurp(store::FileNoPath(dir_, store::kInSide));
    if (no.size() < static_cast<std::size_t>(store::kFileNoLength)) return;
    const std::string file_no = no.substr(no.size() - store::kFileNoLength);
    const std::string ptr = Slurp(store::PtrPath(dir_, store::kInSide, file_no));
    if (ptr.size() < static_cast<std::size_t>(store::kPtrRecordLength)) return;
    const std::int64_t end = store::ParsePtrRecord(ptr.data()).offset;
    std::string body;
    if (RecordAt(Slurp(store::DataPath(dir_, file_no)), end, &body) && SeqOf(body) == next) {
      reckoning_.unpublished.insert(next);
    }
  }

  // Producers stop before their next message; consumers end once they have
  // taken `final_seq` (or found nothing for a while).
  void StopProducers() { Signal(work_ + "producer-stop"); }
  void AllowProducers() { host::RemoveFile(work_ + "producer-stop"); }
  void FinishConsumers(long final_seq) {
    WriteFileBytes(work_ + "consumer-finish", std::to_string(final_seq));
  }

  // Opens both sides afresh in this process: the producer sends one more
  // message, the consumer takes everything that is left and then waits for
  // the archive worker to leave only its own file set in the queue folder.
  // Every step must work whatever state the helpers left behind.
  void FinalDrain() {
    platform::ScopedTestingPlatform os;
    const long final_seq = LastAcknowledged() + 1;
    {
      CFileQueue producer;
      ASSERT_EQ(producer.Open(dir_, 0), 0) << "the producer's side does not open again";
      const std::string body = Body(final_seq, reckoning_.rule);
      ASSERT_EQ(producer.Enqueue(body.data(), static_cast<int>(body.size()), 0, nullptr), 0);
      const std::string ledger = work_ + "ledger-final";
      WriteFileBytes(ledger, "A " + std::to_string(final_seq) + "\n");
      reckoning_.producer_ledgers.push_back(ledger);
      producer.Close(0);
    }
    CFileQueue consumer;
    ASSERT_EQ(consumer.Open(dir_, 1), 0) << "the consumer's side does not open again";
    const std::string log_path = work_ + "log-final";
    reckoning_.consumer_logs.push_back(log_path);
    std::string log;
    std::vector<char> body(store::kRecordBufferSize);
    char name[store::kAttachNameLength + 1];
    int quiet = 0;
    int errors = 0;
    bool final_seen = false;
    // Rollovers answer -3 too, so only a run of them means the queue is empty.
    while (quiet < 20 || !final_seen) {
      int length = 0;
      const int result = consumer.Dequeue(body.data(), &length, 1, name);
      if (result == 0) {
        const std::string text(body.data(), static_cast<std::size_t>(length));
        log += text + "\n";
        if (SeqOf(text) == final_seq) final_seen = true;
        quiet = 0;
      } else if (result == -3) {
        if (++quiet > 1000) break;
        host::SleepMs(1);
      } else {
        ADD_FAILURE() << "Dequeue returned " << result << " in the final drain";
        if (++errors > 5) break;
      }
    }
    WriteFileBytes(log_path, log);
    EXPECT_TRUE(final_seen) << "the message sent after the crashes never arrived";
    // The worker archives once a second; everything but the reader's own
    // file set goes.
    for (int i = 0; i < 200 && PtrOutCount(dir_) > 1; ++i) host::SleepMs(50);
    consumer.Close(1);
    EXPECT_EQ(PtrOutCount(dir_), 1);
    for (const std::string& problem : MisplacedFileSets(dir_)) {
      ADD_FAILURE() << "file set not whole in one place: " << problem;
    }
  }

  Figures Reckon(int producer_kills, int consumer_kills) const {
    return reckoning_.Reckon(dir_, producer_kills, consumer_kills);
  }

 private:
  bool RealSleep(const std::string& pacing) const { return real_sleep_ || pacing == "classic"; }

  std::string dir_;
  std::string work_;
  std::string producer_pacing_;
  std::string consumer_pacing_;
  int producer_pause_ = 0;
  long attach_every_ = 0;
  long roll_every_;
  bool real_sleep_;
  int producer_runs_ = 0;
  int consumer_runs_ = 0;
  Reckoning reckoning_;
};

// A count from the environment, for longer runs by hand.
inline long EnvCount(const char* name, long fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtol(value, nullptr, 10);
}

// True when the tests run as a Windows program (natively or under wine),
// where every process start and file call costs many times more.
inline bool WindowsBuild() { return platform::PathSeparator() == '\\'; }

}  // namespace traffic
}  // namespace test
}  // namespace quorvel

#endif  // QUORVEL_TESTS_TRAFFIC_H_

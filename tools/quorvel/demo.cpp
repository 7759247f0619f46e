// quorvel demo: a producer process and a consumer process, both this tool
// started again, move a hundred thousand messages through a fresh queue
// directory while the parent shows their progress; at the end the parent
// checks that every message arrived exactly once and in order.
//
// The children talk to the parent through small files in the queue
// directory (their counts, the consumer's list of what it received, a stop
// file), which works the same on every system. Their standard output and
// error, where the library prints its own lines, go to log files there.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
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

const char kDemoProducerName[] = "__demo-producer";
const char kDemoConsumerName[] = "__demo-consumer";

namespace {

const char kDemoHelp[] =
    "Usage: quorvel demo [DIR] [--messages N]\n"
    "\n"
    "Shows the queue at work. Makes a fresh queue directory (DIR, by default\n"
    "quorvel-demo under the current directory), starts a producer process and\n"
    "a consumer process, and sends N messages (default 100000) from one to the\n"
    "other, with two requested rollovers to new file sets and one attachment;\n"
    "the data files also roll over by size, about every 11000 messages.\n"
    "A live line shows what has been sent and received, the rate, and the file\n"
    "sets live and archived. At the end a summary checks that every message\n"
    "arrived exactly once and in order.\n"
    "\n"
    "The default run takes a few seconds. Ctrl+C stops it.\n"
    "\n"
    "DIR must be empty, new, or a directory an earlier demo made (which is\n"
    "cleared). Exit code 0 when every message arrived exactly once and in\n"
    "order, 1 otherwise, 2 for a usage error.\n";

constexpr long kDefaultMessages = 100000;
constexpr long kMaxMessages = 1000000;
// The children give up when the other side makes no progress for this long;
// the parent waits a little longer before it stops them itself.
constexpr int kStallMs = 30000;
// The children write their counts for the live line every so many messages.
constexpr long kCountEvery = 500;

// The files the demo keeps in its queue directory. None of them matches a
// store pattern (PTRIN*.DAT, PTROUT*.DAT, DATA*.DAT).
const char kMarkerName[] = "quorvel-demo.txt";
const char kAttachmentName[] = "demo-attachment.txt";
const char kProducerLog[] = "demo-producer.log";
const char kConsumerLog[] = "demo-consumer.log";
const char kSentName[] = "demo-sent.count";
const char kReceivedCountName[] = "demo-received.count";
const char kReceivedListName[] = "demo-received.txt";
const char kStopName[] = "demo-stop";
const char kEndMarker[] = "demo end";

std::atomic<bool> g_interrupted{false};

void OnCtrlC() { g_interrupted.store(true); }

std::string Body(long number, long total) {
  char text[64];
  std::snprintf(text, sizeof text, "demo message %06ld of %06ld ", number, total);
  // Bodies of varied lengths, so that records do not all line up alike.
  return std::string(text) + std::string(static_cast<std::size_t>(number % 61), '.');
}

// The number of a demo message, or 0 when the body is not one.
long NumberOf(const std::string& body) {
  const std::string prefix = "demo message ";
  if (body.compare(0, prefix.size(), prefix) != 0) return 0;
  long number = 0;
  if (!ParseCount(body.substr(prefix.size(), 6), 1, kMaxMessages, &number)) return 0;
  return number;
}

std::string AttachmentContent() {
  std::string content = "This file travelled through the queue as an attachment.\n";
  for (int i = 0; i < 100; ++i) content += "line " + std::to_string(i) + " of the attachment\n";
  return content;
}

long ReadCount(const std::string& path, long fallback) {
  std::string text;
  if (!ReadWholeFile(path, &text)) return fallback;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  long value = 0;
  // A file caught half-written reads as the previous count.
  return ParseCount(text, 0, kMaxMessages + 1, &value) ? value : fallback;
}

// The count goes to a file of its own first and then takes the count file's
// place, so that the parent, reading it meanwhile, always finds a whole
// number: written in place, the file would be empty for a moment after
// being cut, and the parent would show an old count beside a newer one of
// the other side (once "sent 0" beside "received 13500"). Where the move is
// refused (on Windows while the parent has the file open), this count is
// skipped; the next one comes a moment later.
void WriteCount(const std::string& path, long count) {
  const std::string next = path + ".next";
  if (!WriteWholeFile(next, std::to_string(count) + "\n") ||
      platform::Current().MoveReplacing(next, path) != platform::MoveResult::Ok) {
    platform::Current().RemoveFile(next);
  }
}

bool Exists(const std::string& path) { return platform::Current().PathExists(path); }

// The rollovers go before these message numbers.
std::vector<long> RolloverPoints(long total) { return {total / 3 + 1, 2 * total / 3 + 1}; }
long AttachmentPoint(long total) { return total / 2 + 1; }

}  // namespace

// Arguments: DIR N ATTACHMENT. Sends N numbered messages, two rollovers and
// the attachment, then the end marker.
int DemoProducerCommand(const Words& words) {
  if (words.size() != 3) return kUsage;
  InstallLibraryOutput(LibraryOutput::PassThrough);
  host::OnInterrupt(OnCtrlC);
  const std::string& dir = words[0];
  long total = 0;
  if (!ParseCount(words[1], 1, kMaxMessages, &total)) return kUsage;
  const std::string& attachment = words[2];
  const std::string stop = dir + kStopName;
  const std::string sent_file = dir + kSentName;

  if (OpenQueue(dir.c_str(), QUORVEL_INPUT) != QUORVEL_OK) {
    std::fprintf(stderr, "producer: the input side cannot be opened: %s\n",
                 LibraryReason().c_str());
    return kFailure;
  }
  const std::vector<long> rollovers = RolloverPoints(total);
  // -1 means the message is not stored, so sending it again cannot make a
  // duplicate; a few tries ride out a passing failure.
  auto enqueue = [&](const char* data, int length, int flag, const char* attach) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (Enqueue(data, length, flag, attach) == QUORVEL_OK) return true;
      host::SleepMs(100);
    }
    return false;
  };
  int result = kOk;
  bool stopped = false;
  long stored = 0;
  for (long number = 1; number <= total && result == kOk; ++number) {
    // A stop asked for is no failure: the parent reports it.
    if (g_interrupted.load() || (number % 100 == 0 && Exists(stop))) {
      stopped = true;
      break;
    }
    for (long point : rollovers) {
      if (point == number && !enqueue(nullptr, 0, 1, nullptr)) {
        std::fprintf(stderr, "producer: the rollover before message %ld failed: %s\n", number,
                     LibraryReason().c_str());
        result = kFailure;
      }
    }
    const std::string body = Body(number, total);
    const char* attach = number == AttachmentPoint(total) ? attachment.c_str() : nullptr;
    if (result == kOk && !enqueue(body.data(), static_cast<int>(body.size()), 0, attach)) {
      std::fprintf(stderr, "producer: message %ld could not be stored: %s\n", number,
                   LibraryReason().c_str());
      result = kFailure;
    }
    if (result != kOk) break;
    stored = number;
    if (number % kCountEvery == 0) WriteCount(sent_file, number);
  }
  WriteCount(sent_file, stored);
  if (result == kOk && !stopped &&
      !enqueue(kEndMarker, static_cast<int>(sizeof kEndMarker - 1), 0, nullptr)) {
    std::fprintf(stderr, "producer: the end marker could not be stored: %s\n",
                 LibraryReason().c_str());
    result = kFailure;
  }
  CloseQueue(QUORVEL_INPUT);
  return result;
}

// Arguments: DIR N ATTACHMENT. Receives until the end marker and writes what
// it received, in order, to the list file: "A <attachment verdict>", one
// "M <number>" per message, "X <body>" for anything unexpected, and "E" when
// the end marker came.
int DemoConsumerCommand(const Words& words) {
  if (words.size() != 3) return kUsage;
  InstallLibraryOutput(LibraryOutput::PassThrough);
  host::OnInterrupt(OnCtrlC);
  const std::string& dir = words[0];
  long total = 0;
  if (!ParseCount(words[1], 1, kMaxMessages, &total)) return kUsage;
  const std::string& source = words[2];
  const std::string stop = dir + kStopName;
  const std::string count_file = dir + kReceivedCountName;

  if (OpenQueue(dir.c_str(), QUORVEL_OUTPUT) != QUORVEL_OK) {
    std::fprintf(stderr, "consumer: the output side cannot be opened: %s\n",
                 LibraryReason().c_str());
    return kFailure;
  }
  // The parent starts the producer only now (see DemoCommand).
  WriteCount(count_file, 0);
  std::vector<char> buffer(QUORVEL_BUFFER_SIZE);
  char name[QUORVEL_ATTACH_NAME_SIZE];
  std::string list;
  std::string attachment_verdict = "none";
  long received = 0;
  bool ended = false;
  int result = kOk;
  std::int64_t last_progress = host::NowNs();
  while (!ended) {
    int length = 0;
    const int code = Dequeue(buffer.data(), &length, 1, name);
    if (code == QUORVEL_NO_MESSAGE) {
      const bool stalled = host::NowNs() - last_progress > std::int64_t{kStallMs} * 1000000;
      if (g_interrupted.load() || Exists(stop) || stalled) break;
      // An empty Dequeue has already waited a little for the producer's next
      // message; a short nap is enough before calling again.
      host::SleepMs(1);
      continue;
    }
    if (code != QUORVEL_OK) {
      std::fprintf(stderr, "consumer: Dequeue failed: %s: %s\n", ResultText(code).c_str(),
                   LibraryReason().c_str());
      result = kFailure;
      break;
    }
    last_progress = host::NowNs();
    const std::string body(buffer.data(), static_cast<std::size_t>(length));
    if (body == kEndMarker) {
      ended = true;
      break;
    }
    const long number = NumberOf(body);
    if (number == 0) {
      list += "X " + EscapeBody(body) + "\n";
    } else {
      list += "M " + std::to_string(number) + "\n";
      ++received;
    }
    if (name[0] != '\0') {
      // The copy in the Attachment folder must hold what the producer sent.
      std::string copy;
      std::string original;
      const bool read = ReadWholeFile(store::AttachmentDir(dir) + TrimAttachName(name), &copy);
      ReadWholeFile(source, &original);
      attachment_verdict = !read ? "missing" : copy == original ? "ok" : "differs";
    }
    if (received % kCountEvery == 0) WriteCount(count_file, received);
  }
  WriteCount(count_file, received);
  if (ended) {
    // One more pass of the archive worker files away the sets the reader
    // has just left.
    host::SleepMs(1500);
  }
  CloseQueue(QUORVEL_OUTPUT);
  WriteWholeFile(dir + kReceivedListName,
                 "A " + attachment_verdict + "\n" + list + (ended ? "E\n" : ""));
  return result;
}

namespace {

// What the parent learns from the consumer's list.
struct Verdict {
  long received = 0;
  long missing = 0;
  long duplicates = 0;
  long out_of_order = 0;
  long strange = 0;
  bool ended = false;
  // The messages received are exactly 1, 2, ... up to their count.
  bool leading_run = true;
  std::string attachment = "not checked";
  std::vector<long> first_missing;

  bool InOrderExactlyOnce(long total) const {
    return received == total && missing == 0 && duplicates == 0 && out_of_order == 0 &&
           strange == 0;
  }
};

Verdict Judge(const std::string& list_path, long total) {
  Verdict verdict;
  std::string text;
  if (!ReadWholeFile(list_path, &text)) {
    verdict.missing = total;
    return verdict;
  }
  std::istringstream lines(text);
  std::string line;
  std::vector<int> seen(static_cast<std::size_t>(total) + 1, 0);
  long previous = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("A ", 0) == 0) {
      verdict.attachment = line.substr(2);
    } else if (line == "E") {
      verdict.ended = true;
    } else if (line.rfind("M ", 0) == 0) {
      long number = 0;
      if (!ParseCount(line.substr(2), 1, total, &number)) {
        ++verdict.strange;
        continue;
      }
      ++verdict.received;
      if (number != verdict.received) verdict.leading_run = false;
      if (seen[static_cast<std::size_t>(number)]++ > 0) ++verdict.duplicates;
      if (number <= previous) ++verdict.out_of_order;
      previous = number;
    } else if (!line.empty()) {
      ++verdict.strange;
    }
  }
  for (long number = 1; number <= total; ++number) {
    if (seen[static_cast<std::size_t>(number)] == 0) {
      ++verdict.missing;
      if (verdict.first_missing.size() < 5) verdict.first_missing.push_back(number);
    }
  }
  return verdict;
}

// A directory the demo may use: new, empty, or made by an earlier demo (then
// cleared first). Anything else belongs to someone and is left alone.
bool PrepareDirectory(const std::string& dir) {
  if (host::IsDirectory(dir)) {
    if (Exists(dir + kMarkerName)) {
      if (!host::RemoveTree(dir)) {
        Failure("the earlier demo's directory " + dir + " cannot be cleared",
                "Remove it by hand, or give the demo another directory.");
        return false;
      }
    } else {
      for (const std::string& name : platform::Current().FindFiles(dir + "*")) {
        if (name != "." && name != "..") {
          Failure("the directory " + dir + " is not empty and was not made by the demo",
                  "Give the demo a new or empty directory: quorvel demo OTHER-DIR");
          return false;
        }
      }
    }
  }
  if (InitCommand({dir}) != kOk) return false;
  std::fflush(stdout);
  if (!WriteWholeFile(dir + kMarkerName,
                      "This queue directory was made by 'quorvel demo', which clears it when "
                      "it runs again.\n")) {
    Failure("cannot write into " + dir);
    return false;
  }
  return true;
}

int CountFiles(const std::string& search) {
  return static_cast<int>(platform::Current().FindFiles(search).size());
}

}  // namespace

int DemoCommand(const Words& words) {
  Args args;
  if (!args.Parse("demo", words, {"--messages"}, {})) return kUsage;
  if (args.help()) {
    std::fputs(kDemoHelp, stdout);
    return kOk;
  }
  if (args.positional().size() > 1) return UsageError("demo", "give at most one directory");
  long total = kDefaultMessages;
  if (args.Has("--messages") && !ParseCount(args.Value("--messages"), 1, kMaxMessages, &total)) {
    return UsageError("demo", "--messages needs a whole number from 1 to 1000000");
  }
  const std::string given =
      args.positional().empty() ? host::CurrentDirectory() + "quorvel-demo" : args.positional()[0];
  const std::string dir = AbsolutePath(QueueDirArgument(given));
  if (LastComponent(dir).size() < 4) {
    return UsageError("demo", "the directory's name must have at least four characters");
  }

  std::printf("Quorvel demo in %s\n", dir.c_str());
  std::printf(
      "A producer process sends %ld messages, with two requested rollovers to new file\n"
      "sets and one attachment; a consumer process receives them. The library's own\n"
      "lines go to %s and %s there.\n\n",
      total, kProducerLog, kConsumerLog);
  std::fflush(stdout);
  if (!PrepareDirectory(dir)) return kFailure;

  // The attachment's full path must be shorter than 128 characters; a deep
  // demo directory sends one from the temporary folder instead.
  std::string attachment = dir + kAttachmentName;
  if (attachment.size() >= 120) attachment = host::MakeTempDirectory("qvdemo") + kAttachmentName;
  if (!WriteWholeFile(attachment, AttachmentContent())) {
    return Failure("cannot write the attachment file " + attachment);
  }

  host::OnInterrupt(OnCtrlC);
  const std::string self = host::ExecutablePath();
  const std::vector<std::string> child_args{dir, std::to_string(total), attachment};
  auto start = [&](const char* command, const char* log) {
    std::vector<std::string> words{command};
    words.insert(words.end(), child_args.begin(), child_args.end());
    host::Redirect redirect;
    redirect.output = dir + log;
    redirect.error = dir + log;
    return host::Spawn(self, words, redirect);
  };
  const std::int64_t started = host::NowNs();
  // The consumer goes first, and the producer starts once the consumer has
  // opened its side: on an empty directory each side's opening makes the
  // first file set, and two openings at the same moment must not both do it.
  host::Child consumer = start(kDemoConsumerName, kConsumerLog);
  const std::int64_t patience = host::NowNs() + std::int64_t{kStallMs} * 1000000;
  while (consumer.id != 0 && !Exists(dir + kReceivedCountName) && host::NowNs() < patience &&
         host::Wait(consumer, 0) == -1000) {
    host::SleepMs(10);
  }
  host::Child producer = start(kDemoProducerName, kProducerLog);
  if (consumer.id == 0 || producer.id == 0) {
    if (consumer.id != 0) host::Kill(consumer);
    if (producer.id != 0) host::Kill(producer);
    return Failure("cannot start the demo's processes from " + self);
  }

  int producer_code = -1000;
  int consumer_code = -1000;
  long sent = 0;
  long received = 0;
  std::int64_t last_change = host::NowNs();
  bool stopped = false;
  const std::string archive = store::ArchiveDir(dir);
  auto seconds_since = [](std::int64_t then) { return (host::NowNs() - then) / 1e9; };
  // The rate counts up to the last delivery: after it the consumer only
  // waits for the archive worker's last pass.
  double delivered_after = 0;
  const bool on_terminal = host::IsTerminal(stderr);
  bool drawn = false;
  std::int64_t last_line = 0;
  while (consumer_code == -1000 || producer_code == -1000) {
    if (producer_code == -1000) producer_code = host::Wait(producer, 0);
    if (consumer_code == -1000) consumer_code = host::Wait(consumer, 0);
    const long sent_now = ReadCount(dir + kSentName, sent);
    const long received_now = ReadCount(dir + kReceivedCountName, received);
    if (sent_now != sent || received_now != received) last_change = host::NowNs();
    sent = sent_now;
    received = received_now;
    if (received >= total && delivered_after == 0) delivered_after = seconds_since(started);
    const double elapsed = delivered_after > 0 ? delivered_after : seconds_since(started);
    // The line is redrawn in place, so it must fit an 80-column terminal:
    // at most 79 characters, padded to overwrite a longer one before it.
    char line[160];
    std::snprintf(line, sizeof line,
                  "  sent %6ld/%ld  received %6ld  %5.0f msg/s  sets: %d live, %d archived", sent,
                  total, received, elapsed > 0 ? received / elapsed : 0.0,
                  CountFiles(dir + "PTRIN*.DAT"), CountFiles(archive + "PTROUT*.ARC"));
    // Redrawn in place on a terminal; in a log file or a pipe a carriage
    // return would only garble the text, so a plain line comes now and then.
    if (on_terminal) {
      std::fprintf(stderr, "\r%-79.79s", line);
      std::fflush(stderr);
      drawn = true;
    } else if (host::NowNs() - last_line >= std::int64_t{5000} * 1000000) {
      last_line = host::NowNs();
      std::fprintf(stderr, "%s\n", line);
      std::fflush(stderr);
    }
    const bool stalled = seconds_since(last_change) * 1000 > kStallMs + 10000;
    if (!stopped && (g_interrupted.load() || stalled)) {
      // The children see the stop file (or their own Ctrl+C) and close the
      // queue on their way out; the kill below is only for one that hangs.
      stopped = true;
      WriteWholeFile(dir + kStopName, "");
      if (stalled) std::fprintf(stderr, "\nno progress for a while: stopping the demo\n");
      if (producer_code == -1000) producer_code = host::Wait(producer, 10000);
      if (consumer_code == -1000) consumer_code = host::Wait(consumer, 10000);
      for (host::Child* child : {&producer, &consumer}) {
        int& code = child == &producer ? producer_code : consumer_code;
        if (code == -1000) {
          host::Kill(*child);
          code = host::Wait(*child, 5000);
        }
      }
      break;
    }
    host::SleepMs(200);
  }
  host::Release(&producer);
  host::Release(&consumer);
  const double elapsed = seconds_since(started);
  if (drawn) std::fprintf(stderr, "\n");

  const Verdict verdict = Judge(dir + kReceivedListName, total);
  const bool passed = !stopped && producer_code == 0 && consumer_code == 0 && verdict.ended &&
                      verdict.InOrderExactlyOnce(total) && verdict.attachment == "ok";
  std::printf("\nDemo %s after %.1f s\n",
              passed    ? "finished"
              : stopped ? "stopped"
                        : "FAILED",
              elapsed);
  if (sent == total && producer_code == 0) {
    std::printf("  sent:        %ld messages, 2 requested rollovers, 1 attachment\n", sent);
  } else {
    std::printf("  sent:        %ld of %ld messages before the %s\n", sent, total,
                stopped ? "stop" : "producer ended");
  }
  if (verdict.InOrderExactlyOnce(total)) {
    std::printf("  received:    %ld messages, each exactly once and in order\n", verdict.received);
  } else if (stopped && verdict.leading_run && verdict.strange == 0) {
    std::printf(
        "  received:    %ld messages, the first ones sent, each exactly once and in order\n",
        verdict.received);
  } else {
    std::printf(
        "  received:    %ld messages; missing %ld, repeated %ld, out of order %ld, "
        "unexpected %ld\n",
        verdict.received, verdict.missing, verdict.duplicates, verdict.out_of_order,
        verdict.strange);
    if (!verdict.first_missing.empty()) {
      std::printf("  first missing:");
      for (long number : verdict.first_missing) std::printf(" %ld", number);
      std::printf("\n");
    }
  }
  std::string arrival = verdict.attachment;
  if (arrival == "ok") arrival = "arrived intact in the Attachment folder";
  if (arrival == "none") arrival = stopped ? "not sent before the stop" : "never arrived";
  std::printf("  attachment:  %s\n", arrival.c_str());
  const double delivering = delivered_after > 0 ? delivered_after : elapsed;
  std::printf("  rate:        %.0f messages per second, the last delivered after %.1f s\n",
              delivering > 0 ? verdict.received / delivering : 0.0, delivering);
  std::printf("  file sets:   %d live, %d archived\n", CountFiles(dir + "PTRIN*.DAT"),
              CountFiles(archive + "PTROUT*.ARC"));
  if (stopped)
    std::printf("  stopped before the end%s\n", g_interrupted.load() ? " by Ctrl+C" : "");
  if (producer_code != 0 || consumer_code != 0) {
    std::printf("  exit codes:  producer %d, consumer %d (see %s%s and %s%s)\n", producer_code,
                consumer_code, dir.c_str(), kProducerLog, dir.c_str(), kConsumerLog);
  }
  std::printf("\nLook further with: quorvel status %s\n                   quorvel check %s\n",
              dir.c_str(), dir.c_str());
  return passed ? kOk : kFailure;
}

}  // namespace tool
}  // namespace quorvel

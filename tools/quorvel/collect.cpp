// collect: the messages of a NATS JetStream stream into a queue, through a
// durable pull consumer with explicit acknowledgements.
//
// Each message is stored in the queue (with its attachment) before it is
// acknowledged, so nothing is lost, and a message stored but not yet
// acknowledged when collect stops comes again. A record has no field to
// carry an id, so the queue cannot tell a repeat by itself: collect keeps
// the stream sequence of the last message it stored, in a file beside the
// queue's own, and passes over anything up to it. What remains is one
// repeat per stop between the store and the note of its sequence.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"
#include "engine_common.h"
#include "host/host.h"
#include "jetstream.h"
#include "platform/platform.h"
#include "quorvel.h"
#include "store/formats.h"

namespace quorvel {
namespace tool {
namespace {

const char kCollectHelp[] =
    "Usage: quorvel collect --from URL[,URL...] --stream NAME --durable D DIR\n"
    "                       [--batch N] [--once] [--json]\n"
    "\n"
    "Takes the messages of the NATS JetStream stream NAME, in order, through the\n"
    "durable consumer D (made when missing, explicit acknowledgements) and\n"
    "stores each, with its attachment, in the queue in DIR before it is\n"
    "acknowledged. While the engine is away the command waits and tries again;\n"
    "a consumer that delivers nothing for 10 s while the stream holds more is\n"
    "made afresh from the first message not stored.\n"
    "\n"
    "  --from URL,...   the engine's servers, nats://HOST:PORT each\n"
    "  --stream NAME    the stream\n"
    "  --durable D      the consumer's name (letters, digits, '-' and '_'); its\n"
    "                   position is kept by the engine\n"
    "  --batch N        messages asked for at a time, 1 to 1024 (default 64)\n"
    "  --once           end with exit code 0 once the consumer has nothing more\n"
    "  --json           print the summary as one JSON object\n"
    "\n"
    "At least once: a message stored but not acknowledged when the command is\n"
    "stopped is recognised by its stream sequence, kept in DIR's .collect\n"
    "folder, and passed over; only a stop between storing a message and noting\n"
    "its sequence stores it twice.\n"
    "\n"
    "Exit code 0 with --once when everything is collected, 1 on a failure (the\n"
    "stream does not exist, a message does not fit a queue message, the queue\n"
    "cannot store it) or when stopped by a signal, 2 for a usage error.\n";

// The largest --batch, and the consumer's limit of unacknowledged messages.
constexpr int kMaxBatch = 1024;
// How long the engine waits for an acknowledgement before it delivers a
// message again.
constexpr int kAckWaitMs = 30000;
// How long the consumer may deliver nothing while the stream holds messages
// beyond the last one delivered before collect takes it as stalled. A
// consumer's leader on a replica that fell behind (after node kills it can
// stay behind for minutes) delivers only what that replica holds, and a
// leader lost is replaced within seconds, so this is well beyond an
// election.
//
// Such a leader also moves the consumer's position on to the first message
// its replica holds, past the ones it lacks, and the position goes with the
// leadership to the next leader: handing the leadership on would skip
// them. So a stalled consumer is made afresh right behind the last message
// stored, and a delivery that passes over a message the stream's leader
// holds is not stored but makes the consumer afresh too.
constexpr std::int64_t kStallNs = 10LL * 1000 * 1000 * 1000;
// A consumer just made afresh has its leader already, so a stall of it is
// taken as one sooner: its leader may have gone to the replica behind again.
constexpr std::int64_t kStallAfterRemakeNs = 4LL * 1000 * 1000 * 1000;

std::atomic<bool> g_stop{false};
void OnStop() { g_stop.store(true); }

// The note of the last stream sequence stored, for one stream incarnation
// (its creation time) and one durable consumer. A stream removed and made
// again starts its sequences afresh, so a note of another incarnation is
// not used.
struct SequenceNote {
  std::string path;
  std::string stream;
  std::int64_t created_ns = 0;
  std::uint64_t sequence = 0;
  std::fstream file;

  void Load() {
    std::ifstream in(path);
    std::string name;
    long long created = 0;
    unsigned long long sequence_read = 0;
    sequence = 0;
    if (in >> name >> created >> sequence_read && name == stream && created == created_ns) {
      sequence = sequence_read;
    }
  }
  // The note is one line of a fixed width, rewritten in place with one
  // write: a process killed at any point leaves the old line or the new.
  bool Save(std::uint64_t value) {
    if (!file.is_open()) {
      file.open(path, std::ios::in | std::ios::out | std::ios::binary);
      if (!file.is_open()) file.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
      if (!file.is_open()) return false;
    }
    char line[160];
    const int length =
        std::snprintf(line, sizeof line, "%s %lld %20llu\n", stream.c_str(),
                      static_cast<long long>(created_ns), static_cast<unsigned long long>(value));
    file.seekp(0);
    file.write(line, length);
    file.flush();
    if (!file) return false;
    sequence = value;
    return true;
  }
};

struct Totals {
  long stored = 0;
  long skipped = 0;  // repeats recognised by their sequence
  long chunks = 0;
};

class Collector {
 public:
  Collector(std::string dir, std::string stream, std::string durable, int batch, bool once)
      : dir_(std::move(dir)),
        stream_(std::move(stream)),
        durable_(std::move(durable)),
        batch_(batch),
        once_(once) {}
  int Run(const std::vector<std::string>& urls, bool json);

 private:
  bool Connect();
  // Stores one message (its chunks gathered before it); false with fatal_.
  bool Take(jetstream::InMessage* message);
  bool StoreChunk(const jetstream::InMessage& message);
  bool StoreMessage(const jetstream::InMessage& message);
  void AckAll();
  // Whether the stream holds a message at or after `expected_next_`;
  // false also when the engine does not answer.
  bool HoldsMore(std::uint64_t* sequence);
  // Makes the consumer afresh right behind the last message stored, saying
  // why on stderr; false with fatal_ set when it cannot.
  bool Remake(const std::string& why);
  void ReleaseUnacked();

  std::string dir_;
  std::string stream_;
  std::string durable_;
  int batch_;
  bool once_;
  jetstream::Connection engine_;
  SequenceNote note_;
  std::string staging_;
  // Chunks stored in the staging file and not yet acknowledged, and the
  // message they belong to once it is stored.
  std::vector<jetstream::InMessage> unacked_;
  // The stream sequence the consumer is to deliver next, and when the last
  // delivery came.
  std::uint64_t expected_next_ = 0;
  std::int64_t last_delivery_ns_ = 0;
  std::int64_t stall_ns_ = kStallNs;
  // Set by Take when a delivery passed over a message: the message
  // delivered and the one passed over (0 when the engine could not tell).
  bool remake_needed_ = false;
  std::uint64_t gap_delivered_ = 0;
  std::uint64_t gap_held_ = 0;
  // While the consumer is made afresh: right behind the last message
  // stored, whatever position the old one kept.
  bool remaking_ = false;
  std::string fatal_;
  Totals totals_;
  OutageReport outage_{"collect"};
  EngineProgress progress_;
};

bool Collector::Connect() {
  int pause_ms = 250;
  while (!g_stop.load()) {
    std::string text;
    jetstream::StreamFacts facts;
    jetstream::Lookup found = engine_.FindStream(stream_, &facts, &text);
    std::uint64_t first = 0;
    if (found == jetstream::Lookup::Found) {
      note_.created_ns = facts.created_ns;
      note_.Load();
      // The consumer's settings are the same whatever --batch says, so that a
      // durable made by one run is taken by the next.
      found = engine_.Subscribe(stream_, durable_, kMaxBatch, kAckWaitMs, note_.sequence,
                                !remaking_, &first, &text);
    }
    if (found == jetstream::Lookup::Found) {
      outage_.Answered();
      expected_next_ = first;
      return true;
    }
    if (found == jetstream::Lookup::Missing) {
      fatal_ = "the stream " + stream_ + " does not exist on the engine";
      return false;
    }
    if (found == jetstream::Lookup::Failed) {
      fatal_ =
          "the consumer " + durable_ + " on the stream " + stream_ + " cannot be used: " + text;
      return false;
    }
    outage_.Failed(text);
    progress_.Show("waiting for the engine...");
    host::SleepMs(pause_ms);
    pause_ms = std::min(pause_ms * 2, 4000);
  }
  return false;
}

bool Collector::StoreChunk(const jetstream::InMessage& message) {
  const std::string* encoded = jetstream::FindHeader(message.headers, kAttachmentHeader);
  const std::string* offset_text = jetstream::FindHeader(message.headers, kAttachmentOffsetHeader);
  std::string name;
  std::uint64_t offset = 0;
  if (encoded == nullptr || !DecodeName(*encoded, &name) || !IsSafeAttachmentName(name) ||
      !ParseHeaderNumber(*offset_text, &offset)) {
    fatal_ = "the stream's message " + std::to_string(message.stream_sequence) +
             " is an attachment chunk without a proper name or offset";
    return false;
  }
  const std::string path = staging_ + name;
  // The first chunk starts the file afresh; the others go where their
  // offset says, so that a chunk delivered again changes nothing.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary |
                              (offset == 0 ? std::ios::trunc : std::ios::openmode()));
  if (!file.is_open() && offset != 0) {
    fatal_ = "the attachment " + name + " lacks its first chunk (stream message " +
             std::to_string(message.stream_sequence) + ")";
    return false;
  }
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(message.data.data(), static_cast<std::streamsize>(message.data.size()));
  file.flush();
  if (!file) {
    fatal_ = "the attachment's chunk cannot be written to " + path;
    return false;
  }
  ++totals_.chunks;
  return true;
}

bool Collector::StoreMessage(const jetstream::InMessage& message) {
  const std::string where = "the stream's message " + std::to_string(message.stream_sequence);
  std::string body = message.data;
  std::string attach_path;
  const std::string* encoded = jetstream::FindHeader(message.headers, kAttachmentHeader);
  if (encoded != nullptr) {
    std::string name;
    std::uint64_t size = 0, chunks = 0, body_length = 0;
    const std::string* size_text = jetstream::FindHeader(message.headers, kAttachmentSizeHeader);
    const std::string* chunks_text =
        jetstream::FindHeader(message.headers, kAttachmentChunksHeader);
    const std::string* length_text = jetstream::FindHeader(message.headers, kBodyLengthHeader);
    if (!DecodeName(*encoded, &name) || !IsSafeAttachmentName(name) || size_text == nullptr ||
        chunks_text == nullptr || length_text == nullptr || !ParseHeaderNumber(*size_text, &size) ||
        !ParseHeaderNumber(*chunks_text, &chunks) ||
        !ParseHeaderNumber(*length_text, &body_length) || body_length > message.data.size()) {
      fatal_ = where + " names an attachment without a proper name, size or body length";
      return false;
    }
    attach_path = staging_ + name;
    body = message.data.substr(0, static_cast<std::size_t>(body_length));
    if (chunks == 0) {
      if (!WriteWholeFile(attach_path,
                          message.data.substr(static_cast<std::size_t>(body_length)))) {
        fatal_ = "the attachment " + name + " cannot be written to " + attach_path;
        return false;
      }
    }
    if (host::FileSize(attach_path) != static_cast<std::int64_t>(size)) {
      fatal_ = where + " has the attachment " + name + " of " + std::to_string(size) +
               " bytes, but its chunks did not all arrive before it";
      return false;
    }
  }
  if (body.empty() || body.size() > static_cast<std::size_t>(store::kMaxBody)) {
    fatal_ = where + " is " + std::to_string(body.size()) + " bytes; a queue message holds 1 to " +
             std::to_string(store::kMaxBody);
    return false;
  }
  if (Enqueue(body.data(), static_cast<int>(body.size()), 0,
              attach_path.empty() ? nullptr : attach_path.c_str()) != QUORVEL_OK) {
    fatal_ = where + " could not be stored in the queue in " + dir_;
    return false;
  }
  if (!attach_path.empty()) host::RemoveFile(attach_path);
  ++totals_.stored;
  return true;
}

void Collector::AckAll() {
  for (jetstream::InMessage& message : unacked_) {
    std::string error;
    // An acknowledgement that does not arrive brings the message again
    // later, where its sequence shows it as stored already.
    if (!engine_.AckMessage(&message, &error)) outage_.Failed(error);
    engine_.Release(&message);
  }
  unacked_.clear();
}

void Collector::ReleaseUnacked() {
  for (jetstream::InMessage& message : unacked_) engine_.Release(&message);
  unacked_.clear();
}

bool Collector::HoldsMore(std::uint64_t* sequence) {
  std::string text;
  return engine_.NextSequence(stream_, expected_next_, sequence, &text) == jetstream::Lookup::Found;
}

bool Collector::Remake(const std::string& why) {
  std::fprintf(stderr,
               "quorvel collect: %s; the consumer %s is made afresh from the first message not "
               "stored\n",
               why.c_str(), durable_.c_str());
  // The chunks staged and not acknowledged come again from the new
  // consumer, which starts behind the last message stored.
  ReleaseUnacked();
  remake_needed_ = false;
  remaking_ = true;
  const bool made = Connect();
  remaking_ = false;
  last_delivery_ns_ = host::NowNs();
  stall_ns_ = kStallAfterRemakeNs;
  if (!made && fatal_.empty() && !g_stop.load()) {
    fatal_ = "the consumer " + durable_ + " could not be made afresh";
  }
  return made;
}

bool Collector::Take(jetstream::InMessage* message) {
  const std::uint64_t sequence = message->stream_sequence;
  if (sequence > expected_next_ && sequence > note_.sequence) {
    // A gap: fine where the stream holds nothing in it (messages removed),
    // not where the consumer passed over a message the stream holds, or
    // where that cannot be told now.
    std::uint64_t next = 0;
    std::string text;
    const jetstream::Lookup found = engine_.NextSequence(stream_, expected_next_, &next, &text);
    if (found != jetstream::Lookup::Missing &&
        (found != jetstream::Lookup::Found || next < sequence)) {
      remake_needed_ = true;
      gap_delivered_ = sequence;
      gap_held_ = found == jetstream::Lookup::Found ? next : 0;
      return true;
    }
  }
  expected_next_ = std::max(expected_next_, sequence + 1);
  if (message->stream_sequence != 0 && message->stream_sequence <= note_.sequence) {
    ++totals_.skipped;
    std::string error;
    if (!engine_.AckMessage(message, &error)) outage_.Failed(error);
    engine_.Release(message);
    return true;
  }
  if (jetstream::FindHeader(message->headers, kAttachmentOffsetHeader) != nullptr) {
    if (!StoreChunk(*message)) return false;
    unacked_.push_back(*message);
    message->handle = nullptr;
    return true;
  }
  if (!StoreMessage(*message)) return false;
  if (!note_.Save(message->stream_sequence)) {
    fatal_ = "the note of the last sequence stored (" + note_.path + ") cannot be written";
    return false;
  }
  unacked_.push_back(*message);
  message->handle = nullptr;
  AckAll();
  return true;
}

int Collector::Run(const std::vector<std::string>& urls, bool json) {
  staging_ = dir_ + ".collect" + platform::PathSeparator();
  if (!host::IsDirectory(staging_) && !host::MakeDirectory(staging_)) {
    return Failure("the folder " + staging_ + " cannot be made");
  }
  note_.path = staging_ + durable_ + ".seq";
  note_.stream = stream_;
  if (OpenQueue(dir_.c_str(), QUORVEL_INPUT) != QUORVEL_OK) {
    return Failure("the input (producer's) side of the queue in " + dir_ + " cannot be opened",
                   "Check that the directory and its files are writable ('quorvel check " + dir_ +
                       "' looks at them).");
  }
  std::string error;
  if (!engine_.Open(urls, &error)) {
    CloseQueue(QUORVEL_INPUT);
    return Failure("the engine's servers cannot be used: " + error);
  }
  if (Connect()) {
    int empty_fetches = 0;
    last_delivery_ns_ = host::NowNs();
    while (!g_stop.load() && fatal_.empty()) {
      std::vector<jetstream::InMessage> messages;
      std::string text;
      const jetstream::Lookup got = engine_.Fetch(batch_, 500, &messages, &text);
      if (got == jetstream::Lookup::Unreachable) {
        // A stall is counted only while the engine answers.
        last_delivery_ns_ = host::NowNs();
        outage_.Failed(text);
        host::SleepMs(200);
        continue;
      }
      if (got == jetstream::Lookup::Failed) {
        fatal_ = "the consumer " + durable_ + " cannot fetch: " + text;
        break;
      }
      outage_.Answered();
      empty_fetches = messages.empty() ? empty_fetches + 1 : 0;
      const std::int64_t now = host::NowNs();
      if (!messages.empty()) {
        last_delivery_ns_ = now;
        stall_ns_ = kStallNs;
      } else if (now - last_delivery_ns_ >= stall_ns_) {
        // Measured afresh from here whether or not there was anything to do.
        last_delivery_ns_ = now;
        std::uint64_t next = 0;
        if (HoldsMore(&next)) {
          if (!Remake("the consumer " + durable_ + " delivered nothing for " +
                      std::to_string(stall_ns_ / 1000000000) +
                      " s although the stream holds message " + std::to_string(next))) {
            break;
          }
          continue;
        }
      }
      for (jetstream::InMessage& message : messages) {
        if (g_stop.load() || !fatal_.empty() || remake_needed_ || !Take(&message)) break;
      }
      for (jetstream::InMessage& message : messages) {
        if (message.handle != nullptr) engine_.Release(&message);
      }
      if (remake_needed_ && fatal_.empty() && !g_stop.load()) {
        const std::string held = gap_held_ != 0 ? "message " + std::to_string(gap_held_)
                                                : "messages the engine did not name";
        if (!Remake("the consumer " + durable_ + " delivered the stream's message " +
                    std::to_string(gap_delivered_) + ", passing over " + held)) {
          break;
        }
        continue;
      }
      progress_.Show("collecting... " + std::to_string(totals_.stored) + " stored" +
                     (outage_.away() ? ", waiting for the engine" : ""));
      // A fetch that waits its full half second without a message means the
      // consumer has nothing more; two in a row, to be sure of it.
      // A fetch may also come back empty while the consumer's leader is
      // being chosen, so the stream's last sequence has the last word.
      if (once_ && empty_fetches >= 2 && unacked_.empty()) {
        jetstream::StreamFacts facts;
        if (engine_.FindStream(stream_, &facts, &text) == jetstream::Lookup::Found &&
            facts.last_sequence <= note_.sequence) {
          break;
        }
        empty_fetches = 0;
      }
    }
  }
  ReleaseUnacked();
  progress_.Finish();
  CloseQueue(QUORVEL_INPUT);
  const bool stopped = g_stop.load() && fatal_.empty();
  if (json) {
    std::printf(
        "{\"version\": 1, \"stream\": %s, \"durable\": %s, \"stored\": %ld, "
        "\"repeats_skipped\": %ld, \"chunks\": %ld, \"stopped\": %s, \"error\": %s}\n",
        JsonString(stream_).c_str(), JsonString(durable_).c_str(), totals_.stored, totals_.skipped,
        totals_.chunks, stopped ? "true" : "false",
        fatal_.empty() ? "null" : JsonString(fatal_).c_str());
  }
  std::fprintf(
      stderr, "quorvel collect: %ld message%s stored in %s%s\n", totals_.stored,
      totals_.stored == 1 ? "" : "s", dir_.c_str(),
      stopped ? (host::LastInterruption() == host::Interruption::Terminate ? "; stopped by SIGTERM"
                                                                           : "; stopped by Ctrl+C")
              : "");
  if (!fatal_.empty()) {
    return Failure(fatal_, "The message stays in the stream, unacknowledged.");
  }
  return stopped ? kFailure : kOk;
}

}  // namespace

int CollectCommand(const Words& words) {
  Args args;
  if (!args.Parse("collect", words, {"--from", "--stream", "--durable", "--batch"},
                  {"--once", "--json"})) {
    return kUsage;
  }
  if (args.help()) {
    std::fputs(kCollectHelp, stdout);
    return kOk;
  }
  EngineArguments engine;
  if (!ReadEngineArguments("collect", args, "--from", &engine)) return kUsage;
  if (!args.Has("--durable")) return UsageError("collect", "--durable D is required");
  const std::string durable = args.Value("--durable");
  if (!IsPlainName(durable)) {
    return UsageError("collect", "the durable name '" + durable +
                                     "' must be 1 to 64 letters, digits, '-' or '_'");
  }
  long batch = 64;
  if (!ParseCount(args.Value("--batch", "64"), 1, kMaxBatch, &batch)) {
    return UsageError("collect", "--batch takes a number from 1 to 1024");
  }
  if (!RequireQueueDir(engine.dir)) return kFailure;
  host::OnInterrupt(OnStop);
  Collector collector(engine.dir, engine.stream, durable, static_cast<int>(batch),
                      args.Has("--once"));
  return collector.Run(engine.urls, args.Has("--json"));
}

}  // namespace tool
}  // namespace quorvel

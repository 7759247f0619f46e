// forward: the queue as a store-and-forward buffer in front of a NATS
// JetStream stream.
//
// Each message is published with the id <queue id>:<FileNo>:<offset>, the
// position it has in the queue for good, and committed in the queue only
// once the engine has acknowledged it. A forwarder killed between the two
// publishes the same message again with the same id, and the engine drops
// the repeat within the stream's duplicate window: exactly once, in order.
//
// Up to --window publications are in flight. Each carries the id of the one
// before it as the stream's expected last id, so that a publication that
// fails (no leader for a while) cannot let the ones behind it overtake it:
// they fail too, and everything from the first failure on is sent again, in
// order, the first of them without the expectation (everything before it is
// acknowledged, so it belongs behind whatever the stream holds).
#include <atomic>
#include <cstdio>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands.h"
#include "common.h"
#include "engine_common.h"
#include "host/host.h"
#include "jetstream.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "queue/read_ahead.h"
#include "store/formats.h"

namespace quorvel {
namespace tool {
namespace {

const char kForwardHelp[] =
    "Usage: quorvel forward DIR --to URL[,URL...] --stream NAME [--subject S]\n"
    "                       [--replicas N] [--window N] [--once] [--json]\n"
    "\n"
    "Forwards the messages of the queue in DIR, in order and with their\n"
    "attachments, into the NATS JetStream stream NAME, and consumes each in\n"
    "the queue only once the engine has stored it. The stream is made when it\n"
    "is missing (file storage, the subject S). While the engine is away the\n"
    "command waits and tries again; nothing is dropped.\n"
    "\n"
    "  --to URL,...     the engine's servers, nats://HOST:PORT each\n"
    "  --stream NAME    the stream (letters, digits, '-' and '_')\n"
    "  --subject S      the subject to publish on (default: NAME)\n"
    "  --replicas N     copies of a new stream's messages, 1 to 5 (default 1)\n"
    "  --window N       publications in flight, 1 to 4096 (default 256; 1 sends\n"
    "                   one at a time)\n"
    "  --once           end with exit code 0 once the queue is empty and every\n"
    "                   message is stored; otherwise wait for more until\n"
    "                   Ctrl+C or SIGTERM\n"
    "  --json           print the summary as one JSON object\n"
    "\n"
    "Every message is known to the engine by the queue's id (QUEUEID.DAT, made\n"
    "once), its file set and its offset, so that a message sent again after a\n"
    "crash is dropped as a repeat within the stream's duplicate window.\n"
    "\n"
    "Exit code 0 with --once when everything is forwarded, 1 on a failure (the\n"
    "stream refuses a message, a message is too large, the queue cannot be\n"
    "read) or when stopped by a signal (everything acknowledged by then is\n"
    "consumed, the rest stays in the queue), 2 for a usage error.\n";

// How long one publication waits for the engine's answer. A leader lost
// takes 6 to 8 seconds to replace; waiting longer than that for one answer
// only delays the retry.
constexpr int kMaxWaitMs = 3000;
// The header room kept free in a message whose data fills the payload limit.
constexpr std::int64_t kHeaderRoom = 2048;

std::atomic<bool> g_stop{false};
void OnStop() { g_stop.store(true); }

std::string StopText() {
  return host::LastInterruption() == host::Interruption::Terminate ? "stopped by SIGTERM"
                                                                   : "stopped by Ctrl+C";
}

// One publication: a whole message, or one chunk of an attachment that goes
// ahead of its message.
struct Piece {
  jetstream::OutMessage message;
  enum State { Unsent, Sent, Acked } state = Unsent;
  std::int64_t sent_ns = 0;
  // Set on the last piece of a queue message: the position it commits.
  bool last = false;
  std::string file_no;
  std::int32_t next = 0;
};

struct Counters {
  long forwarded = 0;   // queue messages consumed after their acknowledgement
  long duplicates = 0;  // publications the engine already had
  long retries = 0;     // rounds sent again after a failure
};

class Forwarder {
 public:
  Forwarder(std::string dir, std::string stream, std::string subject, int window, bool once,
            bool fresh_ids)
      : dir_(std::move(dir)),
        stream_(std::move(stream)),
        subject_(std::move(subject)),
        window_(window),
        once_(once),
        fresh_ids_(fresh_ids) {}

  int Run(const std::vector<std::string>& urls, int replicas, bool json);

 private:
  bool PrepareStream(int replicas);
  // Builds the pieces of one queue message; false with `fatal_` set.
  bool AddPieces(const AheadRecord& record);
  std::string NewId(const AheadRecord& record);
  void SendWhatFits();
  void TakeAcks();
  bool CommitAcked();
  void Resend();

  std::string dir_;
  std::string stream_;
  std::string subject_;
  int window_;
  bool once_;
  bool fresh_ids_;

  jetstream::Connection engine_;
  ReadAhead ahead_;
  std::string queue_id_;
  std::int64_t payload_limit_ = 0;

  std::deque<Piece> pieces_;
  // The ordinal of pieces_.front(); ids map to ordinals.
  std::uint64_t front_ordinal_ = 0;
  std::unordered_map<std::string, std::uint64_t> ordinal_of_;
  std::size_t next_unsent_ = 0;
  int in_flight_ = 0;
  // The id of the publication sent last, which the next one expects, unless
  // the chain starts afresh.
  std::string last_sent_id_;
  bool chain_fresh_ = true;
  // A publication failed: nothing more is sent until every one in flight is
  // answered, then everything from the first unacknowledged on goes again.
  bool draining_ = false;
  bool transient_failure_ = false;
  int backoff_ms_ = 100;
  std::string fatal_;
  // Consecutive answers of the read-ahead that nothing is waiting, with
  // nothing handed out: one comes also when the reader moves on to the next
  // file set, two mean an empty queue.
  int idle_answers_ = 0;
  bool queue_idle_ = false;
  // The answers of one-at-a-time publications, taken like asynchronous ones.
  std::vector<jetstream::Ack> acks_;

  Counters counters_;
  OutageReport outage_{"forward"};
  EngineProgress progress_;
};

bool Forwarder::PrepareStream(int replicas) {
  int pause_ms = 250;
  while (!g_stop.load()) {
    jetstream::StreamFacts facts;
    std::string text;
    jetstream::Lookup found = engine_.FindStream(stream_, &facts, &text);
    if (found == jetstream::Lookup::Missing) {
      found = engine_.AddStream(stream_, subject_, replicas, &text);
      if (found == jetstream::Lookup::Found) {
        std::fprintf(stderr, "quorvel forward: made the stream %s (subject %s, %d %s)\n",
                     stream_.c_str(), subject_.c_str(), replicas,
                     replicas == 1 ? "replica" : "replicas");
        continue;
      }
    }
    if (found == jetstream::Lookup::Found) {
      outage_.Answered();
      bool takes = false;
      std::string list;
      for (const std::string& pattern : facts.subjects) {
        takes = takes || SubjectMatches(pattern, subject_);
        list += (list.empty() ? "" : ", ") + pattern;
      }
      if (!takes) {
        fatal_ = "the stream " + stream_ + " does not take the subject " + subject_ +
                 " (its subjects: " + (list.empty() ? "none" : list) + ")";
        return false;
      }
      payload_limit_ = engine_.MaxPayload();
      return true;
    }
    if (found == jetstream::Lookup::Failed) {
      fatal_ = "the stream " + stream_ + " cannot be looked up or made: " + text;
      return false;
    }
    outage_.Failed(text);
    progress_.Show("waiting for the engine...");
    host::SleepMs(pause_ms);
    pause_ms = std::min(pause_ms * 2, 4000);
  }
  return false;
}

std::string Forwarder::NewId(const AheadRecord& record) {
  if (!fresh_ids_) {
    return queue_id_ + ":" + record.strFileNo + ":" + std::to_string(record.nOffset);
  }
  // The control run of the tests: an id that never repeats, which is what
  // forwarding without the position's id amounts to.
  unsigned char random[8];
  platform::RandomBytes(random, sizeof random);
  std::string id = "fresh:";
  for (unsigned char byte : random)
    id += "0123456789abcdef"[byte >> 4], id += "0123456789abcdef"[byte & 15];
  return id;
}

bool Forwarder::AddPieces(const AheadRecord& record) {
  const std::string base = NewId(record);
  const std::string where =
      "the message at " + record.strFileNo + ":" + std::to_string(record.nOffset);
  Piece whole;
  whole.message.subject = subject_;
  whole.message.msg_id = base;
  whole.message.data = record.strBody;
  whole.last = true;
  whole.file_no = record.strFileNo;
  whole.next = record.nNext;
  const std::int64_t room = payload_limit_ - kHeaderRoom;
  if (!record.strAttachName.empty()) {
    std::string bytes;
    const std::string path = store::AttachmentDir(dir_) + record.strAttachName;
    if (!ReadWholeFile(path, &bytes)) {
      fatal_ = where + " has the attachment " + record.strAttachName +
               ", which is not in the Attachment folder (" + path +
               "); the message stays in the queue";
      return false;
    }
    const std::string name = EncodeName(record.strAttachName);
    const std::string size = std::to_string(bytes.size());
    auto& headers = whole.message.headers;
    headers.emplace_back(kAttachmentHeader, name);
    headers.emplace_back(kAttachmentSizeHeader, size);
    headers.emplace_back(kBodyLengthHeader, std::to_string(record.strBody.size()));
    if (static_cast<std::int64_t>(record.strBody.size() + bytes.size()) <= room) {
      headers.emplace_back(kAttachmentChunksHeader, "0");
      whole.message.data += bytes;
    } else {
      // The attachment's bytes go ahead of the message in chunks that fit
      // the payload limit, each with an id of its own derived from the
      // message's, so that a repeat of any of them is dropped too.
      const std::size_t chunk = static_cast<std::size_t>(room > 0 ? room : 1);
      std::size_t count = 0;
      for (std::size_t offset = 0; offset < bytes.size(); offset += chunk, ++count) {
        Piece piece;
        piece.message.subject = subject_;
        piece.message.msg_id = base + ":" + std::to_string(count + 1);
        piece.message.data = bytes.substr(offset, chunk);
        piece.message.headers = {{kAttachmentHeader, name},
                                 {kAttachmentSizeHeader, size},
                                 {kAttachmentOffsetHeader, std::to_string(offset)}};
        pieces_.push_back(std::move(piece));
      }
      headers.emplace_back(kAttachmentChunksHeader, std::to_string(count));
    }
  }
  if (static_cast<std::int64_t>(whole.message.data.size()) > room) {
    fatal_ = where + " is " + std::to_string(whole.message.data.size()) +
             " bytes, more than the engine's payload limit of " + std::to_string(payload_limit_) +
             " allows with its headers";
    return false;
  }
  pieces_.push_back(std::move(whole));
  return true;
}

void Forwarder::SendWhatFits() {
  while (!g_stop.load() && !draining_ && fatal_.empty() && in_flight_ < window_) {
    if (next_unsent_ == pieces_.size()) {
      AheadRecord record;
      const int rc = ahead_.Next(&record);
      if (rc == -3) {
        queue_idle_ = true;
        idle_answers_ = ahead_.Outstanding() == 0 ? idle_answers_ + 1 : 0;
        return;
      }
      if (rc != 0) {
        fatal_ = "the queue in " + dir_ + " cannot be read ('quorvel check " + dir_ +
                 "' looks at its files)";
        return;
      }
      queue_idle_ = false;
      idle_answers_ = 0;
      if (!AddPieces(record)) return;
    }
    Piece& piece = pieces_[next_unsent_];
    piece.message.expect_last_id = chain_fresh_ ? std::string() : last_sent_id_;
    const std::uint64_t ordinal = front_ordinal_ + next_unsent_;
    ordinal_of_[piece.message.msg_id] = ordinal;
    if (window_ == 1) {
      // One at a time: the plain request and its answer.
      jetstream::Ack ack = engine_.Publish(piece.message, kMaxWaitMs);
      piece.state = Piece::Sent;
      ++in_flight_;
      acks_.push_back(std::move(ack));
    } else {
      std::string error;
      if (!engine_.PublishAsync(piece.message, kMaxWaitMs, &error)) {
        // Not sent at all (the client's buffer is full while it
        // reconnects): the same as a publication that failed.
        draining_ = true;
        transient_failure_ = true;
        outage_.Failed(error);
        return;
      }
      piece.state = Piece::Sent;
      ++in_flight_;
    }
    piece.sent_ns = host::NowNs();
    last_sent_id_ = piece.message.msg_id;
    chain_fresh_ = false;
    ++next_unsent_;
  }
}

void Forwarder::TakeAcks() {
  if (window_ != 1) engine_.TakeAcks(&acks_, in_flight_ > 0 ? 20 : 0);
  for (const jetstream::Ack& ack : acks_) {
    const auto found = ordinal_of_.find(ack.msg_id);
    if (found == ordinal_of_.end() || found->second < front_ordinal_) continue;
    Piece& piece = pieces_[static_cast<std::size_t>(found->second - front_ordinal_)];
    // An answer for an earlier sending of a piece given up on meanwhile.
    if (piece.state != Piece::Sent) continue;
    --in_flight_;
    switch (ack.outcome) {
      case jetstream::Outcome::Duplicate:
        ++counters_.duplicates;
        piece.state = Piece::Acked;
        break;
      case jetstream::Outcome::Stored:
        piece.state = Piece::Acked;
        outage_.Answered();
        backoff_ms_ = 100;
        break;
      case jetstream::Outcome::Retry:
        piece.state = Piece::Unsent;
        draining_ = true;
        transient_failure_ = true;
        outage_.Failed(ack.text);
        break;
      case jetstream::Outcome::WrongLast:
        piece.state = Piece::Unsent;
        draining_ = true;
        break;
      case jetstream::Outcome::TooLarge:
        piece.state = Piece::Unsent;
        fatal_ = "the stream " + stream_ + " refuses a message of " +
                 std::to_string(piece.message.data.size()) + " bytes as too large: " + ack.text;
        break;
      case jetstream::Outcome::Refused:
        piece.state = Piece::Unsent;
        fatal_ = "the stream " + stream_ + " refuses the message: " + ack.text;
        break;
    }
  }
  acks_.clear();
  // The client answers every publication within its wait; one that has
  // waited far longer is given up on here, so that nothing hangs on it.
  const std::int64_t now = host::NowNs();
  for (std::size_t i = 0; in_flight_ > 0 && i < next_unsent_; ++i) {
    Piece& piece = pieces_[i];
    if (piece.state == Piece::Sent &&
        now - piece.sent_ns > static_cast<std::int64_t>(kMaxWaitMs + 5000) * 1000000) {
      piece.state = Piece::Unsent;
      --in_flight_;
      draining_ = true;
      transient_failure_ = true;
      outage_.Failed("no answer to a publication");
    }
  }
}

bool Forwarder::CommitAcked() {
  bool any = false;
  std::string file_no;
  std::int32_t next = 0;
  long records = 0;
  while (!pieces_.empty() && pieces_.front().state == Piece::Acked) {
    Piece& front = pieces_.front();
    if (front.last) {
      any = true;
      file_no = front.file_no;
      next = front.next;
      ++records;
    }
    ordinal_of_.erase(front.message.msg_id);
    pieces_.pop_front();
    ++front_ordinal_;
    --next_unsent_;
  }
  if (!any) return true;
  if (ahead_.CommitThrough(file_no, next) != 0) {
    fatal_ = "the reader's position in " + dir_ +
             " could not be written; the messages stored in the stream since the last commit "
             "are sent again next time and dropped there as repeats";
    return false;
  }
  counters_.forwarded += records;
  return true;
}

void Forwarder::Resend() {
  // Everything from the first piece not acknowledged goes again, in order;
  // the first of them starts the chain afresh.
  std::size_t first = 0;
  while (first < next_unsent_ && pieces_[first].state == Piece::Acked) ++first;
  for (std::size_t i = first; i < next_unsent_; ++i) pieces_[i].state = Piece::Unsent;
  next_unsent_ = first;
  chain_fresh_ = true;
  draining_ = false;
  if (transient_failure_) {
    ++counters_.retries;
    // The engine is away or electing a leader: wait a little longer each
    // time, never more than two seconds, so that forwarding resumes soon
    // after it is back.
    for (int waited = 0; waited < backoff_ms_ && !g_stop.load(); waited += 50) host::SleepMs(50);
    backoff_ms_ = std::min(backoff_ms_ * 2, 2000);
  }
  transient_failure_ = false;
}

int Forwarder::Run(const std::vector<std::string>& urls, int replicas, bool json) {
  if (ahead_.Open(dir_) != 0) {
    return Failure("the output (consumer's) side of the queue in " + dir_ + " cannot be opened",
                   "Only one consumer at a time may hold it: check that no other process is "
                   "reading this queue ('quorvel check " +
                       dir_ + "' looks at its files).");
  }
  if (ReadOrMakeQueueId(dir_, &queue_id_) != 0) {
    return Failure(std::string(kQueueIdFileName) + " in " + dir_ +
                       " is damaged or cannot be written, so the messages have no id the "
                       "engine knows them by",
                   "Put back the file as it was. Only if it is lost for good, remove it: a new "
                   "id is made, and messages in flight when it was lost may reach the stream "
                   "twice.");
  }
  std::string error;
  if (!engine_.Open(urls, &error)) return Failure("the engine's servers cannot be used: " + error);
  if (!PrepareStream(replicas)) {
    progress_.Finish();
    if (g_stop.load()) {
      std::fprintf(stderr, "quorvel forward: %s before the engine answered; nothing forwarded\n",
                   StopText().c_str());
      return kFailure;
    }
    return Failure(fatal_);
  }

  while (true) {
    SendWhatFits();
    TakeAcks();
    if (!CommitAcked()) break;
    if (in_flight_ == 0) {
      if (!fatal_.empty() || g_stop.load()) break;
      if (draining_) {
        Resend();
        continue;
      }
      if (once_ && pieces_.empty() && idle_answers_ >= 2) break;
      // Nothing in flight and nothing waiting: the read-ahead's look has
      // waited for the producer already, under the fast pacing.
      if (queue_idle_) host::SleepMs(5);
    }
    progress_.Show("forwarding... " + std::to_string(counters_.forwarded) + " forwarded, " +
                   std::to_string(in_flight_) + " in flight" +
                   (outage_.away() ? ", waiting for the engine" : ""));
  }
  progress_.Finish();
  const bool stopped = g_stop.load() && fatal_.empty();
  if (json) {
    std::printf(
        "{\"version\": 1, \"stream\": %s, \"subject\": %s, \"forwarded\": %ld, "
        "\"duplicates\": %ld, \"retries\": %ld, \"stopped\": %s, \"error\": %s}\n",
        JsonString(stream_).c_str(), JsonString(subject_).c_str(), counters_.forwarded,
        counters_.duplicates, counters_.retries, stopped ? "true" : "false",
        fatal_.empty() ? "null" : JsonString(fatal_).c_str());
  }
  std::fprintf(
      stderr, "quorvel forward: %ld message%s forwarded to the stream %s%s%s\n",
      counters_.forwarded, counters_.forwarded == 1 ? "" : "s", stream_.c_str(),
      counters_.duplicates > 0
          ? (" (" + std::to_string(counters_.duplicates) + " publications already there)").c_str()
          : "",
      stopped ? ("; " + StopText() + ", the rest stays in the queue").c_str() : "");
  if (!fatal_.empty()) return Failure(fatal_, "Nothing was lost: the message stays in the queue.");
  return stopped ? kFailure : kOk;
}

}  // namespace

int ForwardCommand(const Words& words) {
  Args args;
  if (!args.Parse("forward", words, {"--to", "--stream", "--subject", "--replicas", "--window"},
                  {"--once", "--json", "--test-fresh-ids"})) {
    return kUsage;
  }
  if (args.help()) {
    std::fputs(kForwardHelp, stdout);
    return kOk;
  }
  EngineArguments engine;
  if (!ReadEngineArguments("forward", args, "--to", &engine)) return kUsage;
  const std::string& stream = engine.stream;
  const std::string subject = args.Value("--subject", stream);
  if (!IsSubject(subject) || subject.find_first_of("*>") != std::string::npos) {
    return UsageError("forward", "'" + subject + "' is not a subject to publish on");
  }
  long replicas = 1;
  if (!ParseCount(args.Value("--replicas", "1"), 1, 5, &replicas)) {
    return UsageError("forward", "--replicas takes a number from 1 to 5");
  }
  long window = 256;
  if (!ParseCount(args.Value("--window", "256"), 1, 4096, &window)) {
    return UsageError("forward", "--window takes a number from 1 to 4096");
  }
  if (!RequireQueueDir(engine.dir)) return kFailure;
  host::OnInterrupt(OnStop);
  Forwarder forwarder(engine.dir, stream, subject, static_cast<int>(window), args.Has("--once"),
                      args.Has("--test-fresh-ids"));
  return forwarder.Run(engine.urls, static_cast<int>(replicas), args.Has("--json"));
}

}  // namespace tool
}  // namespace quorvel

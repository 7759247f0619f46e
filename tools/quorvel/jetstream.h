// The bridge to a NATS JetStream engine: the few things forward and collect
// ask of it, over the NATS C client. Only jetstream.cpp includes the
// client's header, and only the Linux build has it.
#ifndef QUORVEL_TOOLS_QUORVEL_JETSTREAM_H_
#define QUORVEL_TOOLS_QUORVEL_JETSTREAM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace tool {
namespace jetstream {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of header `name` in `headers`, or null.
const std::string* FindHeader(const Headers& headers, const std::string& name);

// A message to publish. `msg_id` lets the engine drop a repeat within the
// stream's duplicate window; `expect_last_id` (when not empty) makes it
// store the message only right behind the message of that id.
struct OutMessage {
  std::string subject;
  std::string data;
  Headers headers;
  std::string msg_id;
  std::string expect_last_id;
};

// What became of one publication.
enum class Outcome {
  Stored,     // stored now
  Duplicate,  // the engine had it already (same id within the window)
  Retry,      // no answer, no leader, no connection: try again later
  WrongLast,  // the message before it is not the stream's last: send again from there
  TooLarge,   // larger than the engine or the stream accepts
  Refused,    // refused for good (a limit of the stream or the account)
};

struct Ack {
  std::string msg_id;
  Outcome outcome = Outcome::Retry;
  std::string text;  // why, for anything but Stored and Duplicate
  std::uint64_t sequence = 0;
};

// The answer of a request about a stream.
enum class Lookup { Found, Missing, Unreachable, Failed };

struct StreamFacts {
  std::vector<std::string> subjects;
  std::int64_t created_ns = 0;  // when the stream was made: tells incarnations apart
  std::int64_t duplicate_window_ns = 0;
  std::uint64_t messages = 0;
  std::uint64_t last_sequence = 0;
};

// One message fetched from a pull consumer.
struct InMessage {
  std::string subject;
  std::string data;
  Headers headers;
  std::uint64_t stream_sequence = 0;
  std::uint64_t delivered = 0;  // how often the engine has delivered it
  void* handle = nullptr;       // the client's message, until Release
};

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts connecting to the servers (nats://host:port each); the client
  // keeps trying in the background while none answers, and reconnects
  // without end after a loss. False only for arguments the client refuses.
  bool Open(const std::vector<std::string>& urls, std::string* error);
  bool IsConnected() const;
  // The largest message (headers and data) the server takes.
  std::int64_t MaxPayload() const;

  Lookup FindStream(const std::string& name, StreamFacts* facts, std::string* text);
  Lookup AddStream(const std::string& name, const std::string& subject, int replicas,
                   std::string* text);

  // One publication, waiting up to `max_wait_ms` for the engine's answer.
  Ack Publish(const OutMessage& message, int max_wait_ms);

  // Publications with many in flight: PublishAsync sends and returns, and
  // every message sent gets exactly one Ack from TakeAcks, with the engine's
  // answer or a Retry after `max_wait_ms` without one. False (with `*error`)
  // when the message could not be sent at all; it gets no Ack then.
  bool PublishAsync(const OutMessage& message, int max_wait_ms, std::string* error);
  // The Acks that arrived, after waiting up to `wait_ms` for the first.
  void TakeAcks(std::vector<Ack>* acks, int wait_ms);

  // A durable pull consumer on `stream` with explicit acknowledgement and at
  // most `max_ack_pending` messages unacknowledged, delivering in stream
  // order from the first sequence after both `stored_through` and what the
  // consumer has had acknowledged. The consumer is made afresh at that
  // sequence every time: messages delivered and not acknowledged before
  // would otherwise come again only after the acknowledgement wait, behind
  // newer ones, and a collector must take them in order.
  // A subscription made before is given up first: the messages fetched
  // through it must be released before, and unacknowledged they come again.
  // With `use_ack_floor` false the consumer's own position is not asked for
  // and it starts right behind `stored_through`: the position of a consumer
  // that stalled was kept by a leader that may not have held the stream.
  Lookup Subscribe(const std::string& stream, const std::string& durable, int max_ack_pending,
                   int ack_wait_ms, std::uint64_t stored_through, bool use_ack_floor,
                   std::uint64_t* first, std::string* text);
  // The sequence of the first message the stream holds at or after `from`,
  // as the stream's leader tells it: Found with `*sequence`, Missing when
  // the stream holds none there, Unreachable or Failed with `*text`.
  Lookup NextSequence(const std::string& stream, std::uint64_t from, std::uint64_t* sequence,
                      std::string* text);
  // Up to `batch` messages, waiting up to `timeout_ms`: Found with messages,
  // Found with none when nothing came, Unreachable when the engine did not
  // answer.
  Lookup Fetch(int batch, int timeout_ms, std::vector<InMessage>* messages, std::string* text);
  // Acknowledges the message (without waiting for the engine to confirm).
  bool AckMessage(InMessage* message, std::string* error);
  void Release(InMessage* message);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace jetstream
}  // namespace tool
}  // namespace quorvel

#endif  // QUORVEL_TOOLS_QUORVEL_JETSTREAM_H_

// The bridge to NATS JetStream over the NATS C client (libnats 3.4).
//
// Three habits of that client shape this file. A publication that no
// stream takes (no leader during an election, or a subject of no stream)
// and JetStream not answering both come back as "no responders" with the
// error code for "JetStream not enabled", so a stream is looked up once at
// the start and that answer counts as "try again" afterwards. The call that
// waits for every asynchronous publication to complete says OK even when
// they all failed, so every publication's outcome is taken from the
// acknowledgement handler, one by one. And an asynchronous publication
// without a wait limit may never be answered, so each carries one.
#include "jetstream.h"

#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace quorvel {
namespace tool {
namespace jetstream {

const std::string* FindHeader(const Headers& headers, const std::string& name) {
  for (const auto& header : headers) {
    if (header.first == name) return &header.second;
  }
  return nullptr;
}

namespace {

std::string StatusText(natsStatus status, jsErrCode code) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = last != nullptr && *last != '\0' ? last : natsStatus_GetText(status);
  if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
  return text;
}

// Whether a failed request may succeed later without anyone's help: the
// engine is away, has no leader for the stream yet, or did not answer in
// time.
bool IsTransient(natsStatus status, jsErrCode code) {
  switch (status) {
    case NATS_TIMEOUT:
    case NATS_NO_RESPONDERS:
    case NATS_NOT_YET_CONNECTED:
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_STALE_CONNECTION:
    case NATS_IO_ERROR:
    case NATS_NO_SERVER:
      return true;
    default:
      break;
  }
  switch (code) {
    case JSNotEnabledErr:
    case JSClusterNotAvailErr:
    case JSClusterNotLeaderErr:
    case JSClusterIncompleteErr:
      return true;
    default:
      return false;
  }
}

Outcome PublishOutcome(natsStatus status, jsErrCode code) {
  if (code == JSStreamWrongLastMsgIDErr) return Outcome::WrongLast;
  if (code == JSStreamMessageExceedsMaximumErr || status == NATS_MAX_PAYLOAD) {
    return Outcome::TooLarge;
  }
  if (IsTransient(status, code)) return Outcome::Retry;
  // A refusal with a JetStream code is the stream's or the account's
  // limit, which waiting does not change. Anything else from the client
  // (a status without a code) is taken as passing.
  return code != 0 ? Outcome::Refused : Outcome::Retry;
}

// A clustered stream's leader notes a message's id when it proposes the
// message to its peers, before they have stored it, and answers a repeat of
// the id from then on as a duplicate with sequence 0. If the proposal never
// completes (the leader loses its quorum, or steps down), the message is not
// in the stream although its repeats are "duplicates": only a duplicate that
// names the sequence of the stored message proves it is there. The others
// are tried again until they do, or until the message is stored anew.
const char kUnconfirmedDuplicate[] =
    "the engine has an earlier publication of it in progress, not yet stored";

Outcome AckOutcome(const jsPubAck& ack) {
  if (!ack.Duplicate) return Outcome::Stored;
  return ack.Sequence > 0 ? Outcome::Duplicate : Outcome::Retry;
}

Headers HeadersOf(natsMsg* message) {
  Headers headers;
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(message, &keys, &count) != NATS_OK) return headers;
  for (int i = 0; i < count; ++i) {
    const char* value = nullptr;
    if (natsMsgHeader_Get(message, keys[i], &value) == NATS_OK && value != nullptr) {
      headers.emplace_back(keys[i], value);
    }
  }
  std::free(static_cast<void*>(keys));
  return headers;
}

}  // namespace

struct Connection::State {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* subscription = nullptr;

  // Filled by the client's thread, emptied by TakeAcks.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Ack> acks;

  static void OnAck(jsCtx*, natsMsg* message, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
    auto* state = static_cast<State*>(closure);
    Ack ack;
    const char* id = nullptr;
    if (natsMsgHeader_Get(message, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) ack.msg_id = id;
    if (pa != nullptr) {
      ack.outcome = AckOutcome(*pa);
      ack.sequence = pa->Sequence;
      if (ack.outcome == Outcome::Retry) ack.text = kUnconfirmedDuplicate;
    } else if (pae != nullptr) {
      ack.outcome = PublishOutcome(pae->Err, pae->ErrCode);
      ack.text = pae->ErrText != nullptr && *pae->ErrText != '\0'
                     ? std::string(pae->ErrText)
                     : std::string(natsStatus_GetText(pae->Err));
      if (pae->ErrCode != 0) {
        ack.text += " (JetStream error " + std::to_string(static_cast<int>(pae->ErrCode)) + ")";
      }
    }
    natsMsg_Destroy(message);
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->acks.push_back(ack);
    }
    state->arrived.notify_one();
  }
};

Connection::Connection() : state_(new State) {}

Connection::~Connection() {
  if (state_->subscription != nullptr) natsSubscription_Destroy(state_->subscription);
  if (state_->js != nullptr) jsCtx_Destroy(state_->js);
  if (state_->connection != nullptr) {
    natsConnection_Close(state_->connection);
    natsConnection_Destroy(state_->connection);
  }
  if (state_->options != nullptr) natsOptions_Destroy(state_->options);
  // The client's own threads end with its library state.
  nats_CloseAndWait(2000);
}

bool Connection::Open(const std::vector<std::string>& urls, std::string* error) {
  std::vector<const char*> servers;
  for (const std::string& url : urls) servers.push_back(url.c_str());
  natsStatus s = natsOptions_Create(&state_->options);
  // A comma-separated list given as one URL would connect to nothing: the
  // servers go in as a list.
  if (s == NATS_OK) {
    s = natsOptions_SetServers(state_->options, servers.data(), static_cast<int>(servers.size()));
  }
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(state_->options, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(state_->options, 250);
  if (s == NATS_OK) s = natsOptions_SetTimeout(state_->options, 2000);
  // A server that stops answering is noticed within seconds, not minutes.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(state_->options, 1000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(state_->options, 3);
  // With a callback for the first connection the client connects in the
  // background; without one it would retry inside Connect for ever, deaf to
  // Ctrl+C.
  if (s == NATS_OK) {
    s = natsOptions_SetRetryOnFailedConnect(
        state_->options, true, [](natsConnection*, void*) {}, nullptr);
  }
  if (s != NATS_OK) {
    *error = StatusText(s, static_cast<jsErrCode>(0));
    return false;
  }
  s = natsConnection_Connect(&state_->connection, state_->options);
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    *error = StatusText(s, static_cast<jsErrCode>(0));
    return false;
  }
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = 5000;
  options.PublishAsync.MaxPending = 1 << 16;
  options.PublishAsync.AckHandler = &State::OnAck;
  options.PublishAsync.AckHandlerClosure = state_.get();
  s = natsConnection_JetStream(&state_->js, state_->connection, &options);
  if (s != NATS_OK) {
    *error = StatusText(s, static_cast<jsErrCode>(0));
    return false;
  }
  return true;
}

bool Connection::IsConnected() const {
  return state_->connection != nullptr &&
         natsConnection_Status(state_->connection) == NATS_CONN_STATUS_CONNECTED;
}

std::int64_t Connection::MaxPayload() const {
  return state_->connection != nullptr ? natsConnection_GetMaxPayload(state_->connection) : 0;
}

Lookup Connection::FindStream(const std::string& name, StreamFacts* facts, std::string* text) {
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&info, state_->js, name.c_str(), nullptr, &code);
  if (s == NATS_OK && info != nullptr) {
    facts->subjects.clear();
    for (int i = 0; info->Config != nullptr && i < info->Config->SubjectsLen; ++i) {
      facts->subjects.push_back(info->Config->Subjects[i]);
    }
    facts->created_ns = info->Created;
    facts->duplicate_window_ns = info->Config != nullptr ? info->Config->Duplicates : 0;
    facts->messages = info->State.Msgs;
    facts->last_sequence = info->State.LastSeq;
    jsStreamInfo_Destroy(info);
    return Lookup::Found;
  }
  *text = StatusText(s, code);
  if (s == NATS_NOT_FOUND || code == JSStreamNotFoundErr) return Lookup::Missing;
  return IsTransient(s, code) ? Lookup::Unreachable : Lookup::Failed;
}

Lookup Connection::AddStream(const std::string& name, const std::string& subject, int replicas,
                             std::string* text) {
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = name.c_str();
  const char* subjects[] = {subject.c_str()};
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Replicas = static_cast<int64_t>(replicas);
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s = js_AddStream(&info, state_->js, &config, nullptr, &code);
  if (info != nullptr) jsStreamInfo_Destroy(info);
  if (s == NATS_OK || code == JSStreamNameExistErr) return Lookup::Found;
  *text = StatusText(s, code);
  return IsTransient(s, code) ? Lookup::Unreachable : Lookup::Failed;
}

namespace {

natsMsg* MakeMessage(const OutMessage& message, std::string* error) {
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, message.subject.c_str(), nullptr, message.data.data(),
                                static_cast<int>(message.data.size()));
  for (std::size_t i = 0; s == NATS_OK && i < message.headers.size(); ++i) {
    s = natsMsgHeader_Set(msg, message.headers[i].first.c_str(), message.headers[i].second.c_str());
  }
  if (s != NATS_OK) {
    *error = StatusText(s, static_cast<jsErrCode>(0));
    natsMsg_Destroy(msg);
    return nullptr;
  }
  return msg;
}

void PublishOptions(const OutMessage& message, int max_wait_ms, jsPubOptions* options) {
  jsPubOptions_Init(options);
  options->MaxWait = max_wait_ms;
  options->MsgId = message.msg_id.empty() ? nullptr : message.msg_id.c_str();
  options->ExpectLastMsgId =
      message.expect_last_id.empty() ? nullptr : message.expect_last_id.c_str();
}

}  // namespace

Ack Connection::Publish(const OutMessage& message, int max_wait_ms) {
  Ack ack;
  ack.msg_id = message.msg_id;
  natsMsg* msg = MakeMessage(message, &ack.text);
  if (msg == nullptr) return ack;
  jsPubOptions options;
  PublishOptions(message, max_wait_ms, &options);
  jsPubAck* pa = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s = js_PublishMsg(&pa, state_->js, msg, &options, &code);
  natsMsg_Destroy(msg);
  if (s == NATS_OK && pa != nullptr) {
    ack.outcome = AckOutcome(*pa);
    ack.sequence = pa->Sequence;
    if (ack.outcome == Outcome::Retry) ack.text = kUnconfirmedDuplicate;
    jsPubAck_Destroy(pa);
    return ack;
  }
  if (pa != nullptr) jsPubAck_Destroy(pa);
  ack.outcome = PublishOutcome(s, code);
  ack.text = StatusText(s, code);
  return ack;
}

bool Connection::PublishAsync(const OutMessage& message, int max_wait_ms, std::string* error) {
  natsMsg* msg = MakeMessage(message, error);
  if (msg == nullptr) return false;
  jsPubOptions options;
  PublishOptions(message, max_wait_ms, &options);
  const natsStatus s = js_PublishMsgAsync(state_->js, &msg, &options);
  if (s != NATS_OK) {
    // The client took the message only on success.
    natsMsg_Destroy(msg);
    *error = StatusText(s, static_cast<jsErrCode>(0));
    return false;
  }
  return true;
}

void Connection::TakeAcks(std::vector<Ack>* acks, int wait_ms) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->arrived.wait_for(lock, std::chrono::milliseconds(wait_ms),
                           [this] { return !state_->acks.empty(); });
  while (!state_->acks.empty()) {
    acks->push_back(std::move(state_->acks.front()));
    state_->acks.pop_front();
  }
}

Lookup Connection::Subscribe(const std::string& stream, const std::string& durable,
                             int max_ack_pending, int ack_wait_ms, std::uint64_t stored_through,
                             bool use_ack_floor, std::uint64_t* first, std::string* text) {
  // Given up before the consumer's position is read, so that whatever the
  // client does at the end of a subscription comes before it.
  if (state_->subscription != nullptr) {
    natsSubscription_Destroy(state_->subscription);
    state_->subscription = nullptr;
  }
  StreamFacts facts;
  const Lookup found = FindStream(stream, &facts, text);
  if (found != Lookup::Found) return found;
  jsErrCode code = static_cast<jsErrCode>(0);
  std::uint64_t floor = 0;
  jsConsumerInfo* info = nullptr;
  natsStatus s =
      js_GetConsumerInfo(&info, state_->js, stream.c_str(), durable.c_str(), nullptr, &code);
  if (s == NATS_OK && info != nullptr) {
    if (use_ack_floor) floor = info->AckFloor.Stream;
    jsConsumerInfo_Destroy(info);
    s = js_DeleteConsumer(state_->js, stream.c_str(), durable.c_str(), nullptr, &code);
    if (s != NATS_OK) {
      *text = StatusText(s, code);
      return IsTransient(s, code) ? Lookup::Unreachable : Lookup::Failed;
    }
  } else if (code != JSConsumerNotFoundErr && s != NATS_NOT_FOUND) {
    *text = StatusText(s, code);
    return IsTransient(s, code) ? Lookup::Unreachable : Lookup::Failed;
  }
  *first = std::max(floor, stored_through) + 1;
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = stream.c_str();
  options.Config.Durable = durable.c_str();
  options.Config.AckPolicy = js_AckExplicit;
  options.Config.MaxAckPending = max_ack_pending;
  options.Config.AckWait = static_cast<int64_t>(ack_wait_ms) * 1000000;
  options.Config.DeliverPolicy = js_DeliverByStartSequence;
  options.Config.OptStartSeq = *first;
  // The stream's one subject, or all of them.
  const std::string subject = facts.subjects.size() == 1 ? facts.subjects[0] : std::string(">");
  code = static_cast<jsErrCode>(0);
  s = js_PullSubscribe(&state_->subscription, state_->js, subject.c_str(), durable.c_str(), nullptr,
                       &options, &code);
  if (s == NATS_OK) return Lookup::Found;
  *text = StatusText(s, code);
  if (code == JSStreamNotFoundErr) return Lookup::Missing;
  return IsTransient(s, code) ? Lookup::Unreachable : Lookup::Failed;
}

Lookup Connection::NextSequence(const std::string& stream, std::uint64_t from,
                                std::uint64_t* sequence, std::string* text) {
  // The client asks only for a message of a given sequence, not for the
  // next one there is; the JetStream API request does. The stream's name is
  // plain (letters, digits, '-' and '_'), so it cannot add a token to the
  // subject or a wildcard.
  const std::string subject = "$JS.API.STREAM.MSG.GET." + stream;
  const std::string request = "{\"seq\":" + std::to_string(from) + ",\"next_by_subj\":\">\"}";
  natsMsg* reply = nullptr;
  const natsStatus s = natsConnection_RequestString(&reply, state_->connection, subject.c_str(),
                                                    request.c_str(), 5000);
  if (s != NATS_OK) {
    *text = StatusText(s, static_cast<jsErrCode>(0));
    return IsTransient(s, static_cast<jsErrCode>(0)) ? Lookup::Unreachable : Lookup::Failed;
  }
  const std::string answer(natsMsg_GetData(reply),
                           static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  // {"message":{"subject":"...","seq":N,...}} or {"error":{"code":404,
  // "err_code":10037,"description":"no message found"}}; a subject holds no
  // quote, so the first "seq" after "message" is the message's.
  const std::size_t message = answer.find("\"message\":");
  const std::size_t key = message == std::string::npos ? message : answer.find("\"seq\":", message);
  if (key != std::string::npos) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(answer.c_str() + key + 6, &end, 10);
    if (end != answer.c_str() + key + 6) {
      *sequence = value;
      return Lookup::Found;
    }
  }
  if (answer.find("\"err_code\":10037") != std::string::npos) return Lookup::Missing;
  *text = "an answer of the engine not understood: " + answer.substr(0, 200);
  // Also the answer while the stream has no leader.
  return Lookup::Unreachable;
}

Lookup Connection::Fetch(int batch, int timeout_ms, std::vector<InMessage>* messages,
                         std::string* text) {
  natsMsgList list = {nullptr, 0};
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s =
      natsSubscription_Fetch(&list, state_->subscription, batch, timeout_ms, &code);
  if (s != NATS_OK && list.Count == 0) {
    if (s == NATS_TIMEOUT) return Lookup::Found;
    *text = StatusText(s, code);
    // A pull request that the consumer's leader gave up when it handed the
    // leadership on comes back with the engine's status "Leadership
    // Change", which the client passes on only as its text; the next
    // request reaches the new leader.
    if (text->find("Leadership Change") != std::string::npos) return Lookup::Unreachable;
    return IsTransient(s, code) ? Lookup::Unreachable : Lookup::Failed;
  }
  for (int i = 0; i < list.Count; ++i) {
    natsMsg* msg = list.Msgs[i];
    list.Msgs[i] = nullptr;
    InMessage in;
    in.handle = msg;
    in.subject = natsMsg_GetSubject(msg);
    in.data.assign(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    in.headers = HeadersOf(msg);
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, msg) == NATS_OK && meta != nullptr) {
      in.stream_sequence = meta->Sequence.Stream;
      in.delivered = meta->NumDelivered;
      jsMsgMetaData_Destroy(meta);
    }
    messages->push_back(std::move(in));
  }
  natsMsgList_Destroy(&list);
  return Lookup::Found;
}

bool Connection::AckMessage(InMessage* message, std::string* error) {
  // Sent without waiting for the engine's confirmation: an acknowledgement
  // that is lost brings the message again, and collect knows it by its
  // sequence.
  const natsStatus s = natsMsg_Ack(static_cast<natsMsg*>(message->handle), nullptr);
  if (s == NATS_OK) return true;
  *error = StatusText(s, static_cast<jsErrCode>(0));
  return false;
}

void Connection::Release(InMessage* message) {
  natsMsg_Destroy(static_cast<natsMsg*>(message->handle));
  message->handle = nullptr;
}

}  // namespace jetstream
}  // namespace tool
}  // namespace quorvel

// The read-ahead: a consumer that looks at the next messages beyond the one
// at the head, each with its position in the store, and commits up to a
// position once it is done with everything before it. A forwarder that keeps
// many messages in flight needs it; the four C functions only ever show the
// head. It reads the store with the consumer's own routines, so there is one
// reader of the record format, and it is an internal interface of the tool,
// not an export of the library.
//
// The queue id lives here too: a random identifier made once per queue
// directory and kept in it (QUEUEID.DAT), so that a message's position names
// it across machines and across a queue removed and made again.
#ifndef QUORVEL_QUEUE_READ_AHEAD_H_
#define QUORVEL_QUEUE_READ_AHEAD_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "queue/file_queue.h"

namespace quorvel {

// One message as the read-ahead hands it out.
struct AheadRecord {
  // The file set and the offset of the record's first byte: together they
  // name the message for as long as the queue directory lives.
  std::string strFileNo;
  std::int32_t nOffset = 0;
  // The offset behind the record, which CommitThrough takes.
  std::int32_t nNext = 0;
  std::string strBody;
  // The attachment's name without its padding, empty when there is none;
  // its copy is in the Attachment folder under that name.
  std::string strAttachName;
};

class ReadAhead {
 public:
  ReadAhead() = default;
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Opens the output side of the queue in `strQueueDir` (with its trailing
  // separator); 0, or -1 as OpenQueue would say it (a second consumer is
  // refused).
  int Open(const std::string& strQueueDir);
  void Close();

  // The message after the last one handed out, or the head when every one
  // handed out has been committed: 0 with `*pRecord` filled, -3 when
  // nothing more is waiting now, -1 on failure. The read-ahead stays within
  // one file set: at the end of a set it answers -3 until everything handed
  // out is committed, and only then moves the reader on, so that a commit
  // never has to name a set the reader has left.
  int Next(AheadRecord* pRecord);

  // Consumes every message handed out up to and including the one whose
  // position is (`strFileNo`, `nNext` behind it): the reader's stored
  // position becomes `nNext`. 0, or -1 with nothing consumed.
  int CommitThrough(const std::string& strFileNo, std::int32_t nNext);

  // Forgets the messages handed out and not committed: the next call of
  // Next hands them out again, from the head.
  void Rewind();

  // How many messages have been handed out and not committed.
  std::size_t Outstanding() const { return m_pending.size(); }

 private:
  int NextBeyondHead(AheadRecord* pRecord);

  CFileQueue m_queue;
  bool m_bOpen = false;
  // The offsets behind the messages handed out and not committed, in order,
  // all in the reader's current set.
  std::deque<std::int32_t> m_pending;
  // Room for the longest record, as Dequeue's caller provides.
  std::vector<char> m_buffer;
};

// The name of the queue id's file in the queue directory. It matches none of
// the store's listing patterns, so the reader, the archiver and the tool's
// inspection never take it for a file set.
extern const char kQueueIdFileName[];
// The queue id is 32 lowercase hexadecimal digits (128 random bits).
constexpr int kQueueIdLength = 32;

// Whether `text` is a queue id as the file holds it.
bool IsQueueId(const std::string& text);

// Reads the queue id of the directory `strQueueDir` (with its separator).
// 0 with `*pId` set, 1 when the directory has none yet, -1 when the file is
// there but cannot be read or does not hold a queue id.
int ReadQueueId(const std::string& strQueueDir, std::string* pId);

// The directory's queue id, made and put on the disk first when it has none.
// The caller holds the output side, so no other process makes one at the
// same time. -1 when the file is damaged (it is never replaced: a new id
// would make the engine take messages it already has as new ones) or cannot
// be written.
int ReadOrMakeQueueId(const std::string& strQueueDir, std::string* pId);

}  // namespace quorvel

#endif  // QUORVEL_QUEUE_READ_AHEAD_H_

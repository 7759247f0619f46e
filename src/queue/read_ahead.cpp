// The read-ahead over the consumer's routines, and the queue id.
#include "queue/read_ahead.h"

#include <cstring>

#include "platform/random.h"
#include "store/formats.h"

namespace quorvel {
namespace {

platform::Platform& Os() { return platform::Current(); }

bool IsOpen(FileHandle hFile) { return hFile != platform::kInvalidFile; }

// The attachment field as Dequeue fills it (the stored name, right-aligned
// with leading blanks) without its padding.
std::string TrimmedName(const char* pszField) {
  std::string strName(pszField, strnlen(pszField, store::kAttachNameLength));
  const std::size_t nFirst = strName.find_first_not_of(' ');
  if (nFirst == std::string::npos) return std::string();
  const std::size_t nLast = strName.find_last_not_of(' ');
  return strName.substr(nFirst, nLast - nFirst + 1);
}

std::string QueueIdPath(const std::string& strQueueDir) { return strQueueDir + kQueueIdFileName; }

}  // namespace

const char kQueueIdFileName[] = "QUEUEID.DAT";

ReadAhead::~ReadAhead() { Close(); }

int ReadAhead::Open(const std::string& strQueueDir) {
  Close();
  m_buffer.assign(store::kRecordBufferSize, '\0');
  if (m_queue.Open(strQueueDir, store::kOutSide) != 0) return -1;
  m_bOpen = true;
  return 0;
}

void ReadAhead::Close() {
  if (!m_bOpen) return;
  m_queue.Close(store::kOutSide);
  m_bOpen = false;
  m_pending.clear();
}

int ReadAhead::Next(AheadRecord* pRecord) {
  if (!m_bOpen || pRecord == nullptr) return -1;
  if (!m_pending.empty()) return NextBeyondHead(pRecord);
  // Nothing handed out: the head, exactly as a consumer's look at it, which
  // also moves the reader on to the next set and puts its files back after
  // a failure.
  int nLength = 0;
  char attach[store::kAttachNameLength + 1] = {};
  const int nResult = m_queue.Dequeue(m_buffer.data(), &nLength, 0, attach);
  if (nResult != 0) return nResult;
  pRecord->strFileNo = m_queue.m_strOutFileNo;
  pRecord->nOffset = m_queue.m_nOutPtr;
  pRecord->nNext = m_queue.m_nOutNext;
  pRecord->strBody.assign(m_buffer.data(), static_cast<std::size_t>(nLength));
  pRecord->strAttachName = TrimmedName(attach);
  m_pending.push_back(pRecord->nNext);
  return 0;
}

int ReadAhead::NextBeyondHead(AheadRecord* pRecord) {
  CFileQueue& q = m_queue;
  // The consumer's routines read at the reader's position. The position
  // behind the last message handed out stands in for it during this look
  // and the reader's own is put back afterwards, so that nothing here is
  // ever written to PTROUT.
  const std::int32_t nOwnPtr = q.m_nOutPtr;
  const std::string strOwnPtr = q.m_strOutPtr;
  const std::int32_t nOwnNext = q.m_nOutNext;
  q.m_nOutPtr = m_pending.back();
  q.m_strOutPtr = store::FormatOffset(q.m_nOutPtr);

  int nLength = 0;
  char attach[store::kAttachNameLength + 1] = {};
  int nResult = -3;
  // Only plain progress within the set is taken here: the writer's end, the
  // end of a finished set, a writer that cannot be read and files that a
  // failure left closed all wait until everything handed out is committed,
  // and the head's look then deals with them as a consumer would.
  const int nCompare = q.ComparePtr();
  if (nCompare > 0 && IsOpen(q.m_hOutData)) {
    if (q.ReadOutSetEnd() != 0) {
      nResult = -1;
    } else {
      const int nRead = q.ReadData(m_buffer.data(), &nLength, attach);
      nResult = nRead == 0 ? 0 : (nRead == -1 ? -1 : -3);
    }
  }
  if (nResult == 0) {
    pRecord->strFileNo = q.m_strOutFileNo;
    pRecord->nOffset = q.m_nOutPtr;
    pRecord->nNext = q.m_nOutNext;
    pRecord->strBody.assign(m_buffer.data(), static_cast<std::size_t>(nLength));
    pRecord->strAttachName = TrimmedName(attach);
    m_pending.push_back(pRecord->nNext);
  }
  q.m_nOutPtr = nOwnPtr;
  q.m_strOutPtr = strOwnPtr;
  q.m_nOutNext = nOwnNext;
  return nResult;
}

int ReadAhead::CommitThrough(const std::string& strFileNo, std::int32_t nNext) {
  CFileQueue& q = m_queue;
  if (!m_bOpen || store::CompareNoCase(strFileNo, q.m_strOutFileNo) != 0) return -1;
  std::size_t nCount = 0;
  while (nCount < m_pending.size() && m_pending[nCount] != nNext) ++nCount;
  if (nCount == m_pending.size()) return -1;
  if (!IsOpen(q.m_hOutPtr) &&
      q.OpenFilePtr(store::kOutSide, q.m_hOutPtr, Disposition::OpenExisting) != 0) {
    return -1;
  }
  const std::int32_t nOld = q.m_nOutPtr;
  q.m_nOutPtr = nNext;
  q.m_strOutPtr = store::FormatOffset(q.m_nOutPtr);
  // With QUORVEL_SYNC=1 a commit counts once the new position is on the
  // disk, as Dequeue's does.
  if (q.WriteFilePtr(store::kOutSide, q.m_hOutPtr) == 0 &&
      q.SyncToDisk({q.m_hOutPtr}, false) == 0) {
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(nCount) + 1);
    return 0;
  }
  q.m_nOutPtr = nOld;
  q.m_strOutPtr = store::FormatOffset(q.m_nOutPtr);
  return -1;
}

void ReadAhead::Rewind() { m_pending.clear(); }

bool IsQueueId(const std::string& text) {
  if (text.size() != static_cast<std::size_t>(kQueueIdLength)) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int ReadQueueId(const std::string& strQueueDir, std::string* pId) {
  const std::string strPath = QueueIdPath(strQueueDir);
  if (!Os().PathExists(strPath)) return 1;
  const FileHandle hFile = Os().OpenForReading(strPath);
  if (!IsOpen(hFile)) return -1;
  // The id and a line break; anything longer is not a queue id's file.
  char text[kQueueIdLength + 4] = {};
  const int nRead = Os().ReadFile(hFile, text, static_cast<int>(sizeof text));
  Os().CloseFile(hFile);
  if (nRead < kQueueIdLength) return -1;
  const std::string strRest(text + kQueueIdLength,
                            static_cast<std::size_t>(nRead - kQueueIdLength));
  if (strRest != "\n" && strRest != "\r\n") return -1;
  const std::string strId(text, kQueueIdLength);
  if (!IsQueueId(strId)) return -1;
  *pId = strId;
  return 0;
}

int ReadOrMakeQueueId(const std::string& strQueueDir, std::string* pId) {
  const int nRead = ReadQueueId(strQueueDir, pId);
  if (nRead <= 0) return nRead;

  unsigned char random[kQueueIdLength / 2];
  if (!platform::RandomBytes(random, sizeof random)) return -1;
  static const char kHex[] = "0123456789abcdef";
  std::string strId;
  for (unsigned char byte : random) {
    strId += kHex[byte >> 4];
    strId += kHex[byte & 0x0f];
  }
  // The file is whole on the disk before it takes its name, and the name is
  // on the disk before the id is used: an id lost in a crash and made again
  // would turn the messages in flight into new ones for the engine.
  const std::string strLine = strId + "\n";
  const std::string strTemp = strQueueDir + "QUEUEID.NEW";
  const FileHandle hFile = Os().OpenFile(strTemp, Disposition::CreateAlways);
  if (!IsOpen(hFile)) return -1;
  const bool bWritten = Os().WriteFile(hFile, strLine.data(), static_cast<int>(strLine.size())) ==
                            static_cast<int>(strLine.size()) &&
                        Os().FlushFile(hFile);
  Os().CloseFile(hFile);
  if (!bWritten ||
      Os().MoveReplacing(strTemp, QueueIdPath(strQueueDir)) != platform::MoveResult::Ok ||
      !Os().FlushFolder(strQueueDir)) {
    Os().RemoveFile(strTemp);
    return -1;
  }
  *pId = strId;
  return 0;
}

}  // namespace quorvel

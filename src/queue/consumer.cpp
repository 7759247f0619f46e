// The consumer's side: opening the output side, taking messages out and
// moving the reader on to the next file set.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/settings.h"
#include "platform/trace.h"
#include "queue/failure_reason.h"
#include "queue/file_queue.h"
#include "queue/lock_hold.h"
#include "quorvel.h"
#include "store/formats.h"
#include "store/record_scanner.h"

namespace quorvel {
namespace {

using platform::SeekFrom;

// ComparePtr's answer when the writer's state cannot be read.
constexpr int kWriterUnreadable = -9090;
// ComparePtr's answer when NOIN.DAT holds no file number: damage, which no
// later call repairs by itself, so Dequeue fails instead of answering that
// nothing is waiting.
constexpr int kWriterDamaged = -9091;
// ReadData's answer at the end of the data file.
constexpr int kEndOfData = -4;
// How long an empty Dequeue waits for the producer's next publication.
constexpr int kPublicationWaitMs = 10;

platform::Platform& Os() { return platform::Current(); }

bool IsOpen(FileHandle hFile) { return hFile != platform::kInvalidFile; }

}  // namespace

int CFileQueue::InitOutQueue() {
  ResetOutFields();
  if (OpenWriterSideForReader() != 0) return -1;
  bool bHaveReaderState = false;
  bool bResumeNamedSet = false;
  if (OpenReaderState(&bHaveReaderState, &bResumeNamedSet) != 0) return -1;
  if (!bHaveReaderState && StartReaderState(bResumeNamedSet) != 0) return -1;
  // A pointer file left empty or short (a full disk, or another hand) is
  // the reader's own to repair: it gets the reader's stored position as read
  // so far, zero, as the opening has always given it.
  if (ReadFilePtr(store::kOutSide, m_hOutPtr) != 0 && StoreOutPtr() != 0) return -1;
  MakeSparePtr();
  return PlaceReaderAtOpening();
}

int CFileQueue::OpenWriterSideForReader() {
  // A second consumer is refused before it changes anything, the writer's
  // files included. In a directory without a store yet there is nothing to
  // hold on to until the input side's opening below has made one.
  const bool bStoreExists = Os().PathExists(store::FileNoPath(m_strRootDir, store::kInSide));
  if (bStoreExists && LockOutSide() != 0) return -1;
  if (InitInQueue() != 0) {
    // The writer's files could not be put in order, most likely because a
    // full disk keeps the repair from being written. That is the writer's
    // to finish at its next call, and it must not keep a consumer from the
    // complete sets before the writer's: consuming them is what frees the
    // disk. The reader goes on when it has the lock and the writer's file
    // number.
    if (m_hMutex == platform::kNoLock || ReadFileNo(store::kInSide, m_hInNo) != 0) return -1;
  }
  CloseFile(m_hInData);
  if (!bStoreExists && LockOutSide() != 0) return -1;
  return 0;
}

int CFileQueue::OpenReaderState(bool* pbHaveReaderState, bool* pbResumeNamedSet) {
  if (OpenFileNo(store::kOutSide, m_hOutNo, Disposition::OpenExisting) != 0) {
    // The reader's stored state is never replaced: only a missing NOOUT.DAT
    // is made afresh, once its set's pointer file has its record.
    return Os().PathExists(store::FileNoPath(m_strRootDir, store::kOutSide)) ? -1 : 0;
  }
  const int nFileNoRead = ReadFileNo(store::kOutSide, m_hOutNo);
  if (nFileNoRead == kDamaged && RepairOutFileNo() != 0) return -1;
  const bool bHaveFileNo = nFileNoRead == 0 || nFileNoRead == kDamaged;
  *pbHaveReaderState = OpenFilePtr(store::kOutSide, m_hOutPtr, Disposition::OpenExisting) == 0;
  // NOOUT.DAT naming a set of the writer's that has no PTROUT file yet is
  // what a reader leaves when it stops while moving on to that set: it
  // records the set in NOOUT.DAT before it starts the set's pointer file.
  // The reader starts there, at the beginning, where the move would have
  // put it. Starting at the oldest set instead would deliver the sets it
  // has consumed once more.
  *pbResumeNamedSet = !*pbHaveReaderState && bHaveFileNo &&
                      Os().PathExists(store::PtrPath(m_strRootDir, store::kInSide, m_strOutFileNo));
  return 0;
}

int CFileQueue::StartReaderState(bool bResumeNamedSet) {
  if (bResumeNamedSet) {
    // The set NOOUT.DAT names, read by OpenReaderState.
  } else if (const std::string strOldest = OldestInFileNo(); !strOldest.empty()) {
    // A reader without state starts at the oldest file set the writer has.
    m_strOutFileNo = strOldest;
  } else {
    if (InitInQueue() != 0) return -1;
    CloseFile(m_hInData);
    CloseFile(m_hInPtr);
    // The writer's own set, which its initialisation has just made sure of.
    m_strOutFileNo = m_strInFileNo;
  }
  // The pointer file first, with its record, then NOOUT.DAT naming its
  // set, as a move to the next set does. A write that fails (a full disk)
  // fails the opening: a reader whose commits could not be stored would
  // hand out the same message again and again.
  if (StoreOutPtr() != 0 || StoreOutFileNo() != 0) {
    ReportDamage("the consumer's side is not opened: the reader's files NOOUT.DAT and PTROUT" +
                 m_strOutFileNo + ".DAT cannot be written in " + m_strRootDir +
                 " (is the disk full?)");
    return -1;
  }
  return SyncToDisk({m_hOutNo, m_hOutPtr}, true);
}

int CFileQueue::PlaceReaderAtOpening() {
  // A writer's pointer file that cannot be read yet (see
  // OpenWriterSideForReader) leaves nothing to read in the writer's set;
  // Dequeue says so with -3.
  const int nCompare = ComparePtr();
  if (nCompare < 0 && nCompare != kWriterUnreadable) {
    SetReason(QUORVEL_E_DAMAGED, "the reader's position " + m_strOutFileNo + " at" + m_strOutPtr +
                                     " lies beyond the writer's " + m_strInFileNo + " at" +
                                     m_strInPtr);
    return -1;
  }
  if (nCompare == 0 && m_nInFlag == 1 && ShiftFileOut() != 0) return -1;
  // A reader that had marked its set finished had begun to move on when it
  // stopped; the set may be half archived by now. It moves on without
  // opening that set's data again.
  if (nCompare > 0 && m_nOutFlag == 1 && store::CompareNoCase(m_strInFileNo, m_strOutFileNo) != 0) {
    return ShiftFileOut();
  }
  return OpenFileData(store::kOutSide, m_hOutData, Disposition::OpenExisting);
}

std::string CFileQueue::OldestInFileNo() {
  ListFiles(store::kInPtrPattern, m_fileList);
  for (const std::string& strName : m_fileList) {
    const std::string strFileNo = store::FileNoOfListedName(strName, store::kInSide);
    if (store::IsFileNo(strFileNo)) return strFileNo;
  }
  return "";
}

int CFileQueue::RepairOutFileNo() {
  // The reader makes a set's PTROUT file when it moves there, in the order
  // of the sets, and the archiver takes only sets older than the reader's;
  // so the newest PTROUT file is the reader's own set. Its flag 0 says the
  // reader had not begun to leave it: that set is where the reader stands,
  // and NOOUT.DAT is written again with its number. Flag 1 (a move to the
  // next set under way) or no PTROUT file at all proves nothing, and the
  // side is not opened.
  const std::string strPath = store::FileNoPath(m_strRootDir, store::kOutSide);
  ListFiles(store::kOutPtrPattern, m_fileList);
  std::string strNewest;
  for (const std::string& strName : m_fileList) {
    const std::string strFileNo = store::FileNoOfListedName(strName, store::kOutSide);
    if (store::IsFileNo(strFileNo)) strNewest = strFileNo;
  }
  int nFlag = -1;
  if (!strNewest.empty()) {
    const FileHandle hPtr = Os().OpenFile(store::PtrPath(m_strRootDir, store::kOutSide, strNewest),
                                          Disposition::OpenExisting);
    char record[store::kPtrRecordLength];
    if (IsOpen(hPtr)) {
      if (Os().ReadAt(hPtr, 0, record, store::kPtrRecordLength) == store::kPtrRecordLength &&
          store::ParsePtrRecord(record).offset >= 0) {
        nFlag = store::ParsePtrRecord(record).flag;
      }
      Os().CloseFile(hPtr);
    }
  }
  if (nFlag != 0) {
    ReportDamage(
        "the consumer's side is not opened: no file of the reader's shows which file set "
        "it is on, so " +
        strPath + " cannot be repaired; it is left as it is");
    return -1;
  }
  m_strOutFileNo = strNewest;
  if (WriteFileNo(store::kOutSide, m_hOutNo) != 0 || SyncToDisk({m_hOutNo}, false) != 0) {
    ReportDamage("the consumer's side is not opened: " + strPath + " could not be repaired");
    return -1;
  }
  ReportDamage(strPath + " is repaired: the reader is on file set " + m_strOutFileNo +
               ", whose PTROUT file is the newest and not finished");
  return 0;
}

int CFileQueue::ComparePtr() {
  // The writer's file number and its pointer record are read under one hold
  // of the lock: one consistent position, and half the turns of the lock
  // that the other process has to wait for. A side that is not open has no
  // NOIN.DAT to read and takes no lock.
  if (!IsOpen(m_hInNo)) return kWriterUnreadable;
  LockHold hold(*this);
  if (!hold.Held()) return kWriterUnreadable;
  const int nFileNoRead = ReadFileNo(store::kInSide, m_hInNo);
  if (nFileNoRead == kDamaged) return kWriterDamaged;
  if (nFileNoRead != 0) return kWriterUnreadable;
  // The writer's pointer file stays open from call to call while NOIN.DAT
  // names the same set and it is still in place; the reader's own files are
  // checked here too, before this call uses them.
  const SetPaths& inPaths = PathsOf(m_strInFileNo, m_inPaths);
  const SetPaths& outPaths = PathsOf(m_strOutFileNo, m_outPaths);
  DropMovedFiles({{&m_hInPtr, &inPaths.strInPtr},
                  {&m_hOutData, &outPaths.strData},
                  {&m_hOutPtr, &outPaths.strOutPtr}});
  // Positions compare as text: file numbers are fixed-width digits and
  // offsets are right-aligned in a fixed width.
  const int nFileNo = store::CompareNoCase(m_strInFileNo, m_strOutFileNo);
  // A reader on another set than the writer's needs only the writer's file
  // number. The writer's pointer file may be missing or empty for a while
  // (a rollover stopped by a kill or a full disk), and that must not keep
  // the reader from the complete sets before it: nothing would be consumed,
  // so nothing archived, and a full disk would stay full.
  if (nFileNo != 0) return nFileNo;
  if (!IsOpen(m_hInPtr) && OpenFilePtr(store::kInSide, m_hInPtr, Disposition::OpenExisting) != 0) {
    return kWriterUnreadable;
  }
  if (ReadFilePtr(store::kInSide, m_hInPtr) != 0) {
    CloseFile(m_hInPtr);
    return kWriterUnreadable;
  }
  hold.Release();
  platform::Trace("输入指针位置:%s%s||输出指针位置:%s%s\r\n", m_strInFileNo.c_str(),
                  m_strInPtr.c_str(), m_strOutFileNo.c_str(), m_strOutPtr.c_str());
  // The offsets compare as numbers: the texts order like their numbers only
  // in the form the library writes them. A record written by another hand
  // (one that begins with CR LF, say) reads as the same offset, and as text
  // would sort before every offset the reader can hold, as if the reader
  // stood beyond the writer.
  const std::int64_t nOut = store::ParseDecimal(m_strOutPtr.data(), m_strOutPtr.size());
  return m_nInPtr > nOut ? 1 : m_nInPtr < nOut ? -1 : 0;
}

int CFileQueue::Dequeue(char* pBuffer, int* pnLen, int nCommit, char* pszAttachName) {
  if (pBuffer == nullptr || pnLen == nullptr || pszAttachName == nullptr) {
    SetReason(QUORVEL_E_ARGUMENT, "a null pointer for the body, its length or the attachment name");
    return -1;
  }
  if (FollowQueuePath(1) != 0) return -1;

  // When nothing is waiting, the call waits a little for the producer's next
  // publication (outside the lock) and looks once more as soon as it comes,
  // so that a caller polling without pause neither spins nor gets a new
  // message late. The mark is taken before looking, so a publication in
  // between ends the wait at once. The classic pacing answers at once.
  const bool bWait = platform::CurrentSettings().pacing == platform::Pacing::Fast;
  const std::uint32_t nMark = bWait ? Os().PublicationMark(m_hMutex) : 0;
  bool bIdle = false;
  bool bMoved = false;
  int nResult = DequeueOnce(pBuffer, pnLen, nCommit, pszAttachName, &bIdle, &bMoved);
  // A look that moved the reader on to the next set goes on there in the
  // default pacing, so that a message already waiting in that set comes
  // with this call rather than after a -3 that a caller may sleep on. The
  // classic pacing answers -3 for the move, as it always did. Each move goes
  // one set forward, so the looks end.
  while (bWait && bMoved && nResult == -3) {
    nResult = DequeueOnce(pBuffer, pnLen, nCommit, pszAttachName, &bIdle, &bMoved);
  }
  if (nResult != -3 || !bIdle || !bWait ||
      !Os().WaitForPublication(m_hMutex, nMark, kPublicationWaitMs)) {
    return nResult;
  }
  nResult = DequeueOnce(pBuffer, pnLen, nCommit, pszAttachName, &bIdle, &bMoved);
  while (bMoved && nResult == -3) {
    nResult = DequeueOnce(pBuffer, pnLen, nCommit, pszAttachName, &bIdle, &bMoved);
  }
  return nResult;
}

int CFileQueue::MoveOutOn(bool* pbMoved) {
  const std::string strFrom = m_strOutFileNo;
  if (ShiftFileOut() != 0) return -1;
  *pbMoved = store::CompareNoCase(strFrom, m_strOutFileNo) != 0;
  return -3;
}

int CFileQueue::DequeueOnce(char* pBuffer, int* pnLen, int nCommit, char* pszAttachName,
                            bool* pbIdle, bool* pbMoved) {
  *pbIdle = false;
  *pbMoved = false;
  // The reader behind the writer's published end in the writer's own set
  // takes the next record without the lock and without reading NOIN.DAT and
  // the writer's pointer file again: what lies before that end is complete
  // and is never changed by the writer. The kept-file check stays: a data
  // file deleted, moved or replaced under the reader is given up, and the
  // full look below opens the file that is at its path now, or fails as it
  // would. The classic pacing makes every look in full, as it always did.
  if (m_bOutBehindWriter && m_nOutPtr < m_nOutEnd && IsOpen(m_hOutData) && IsOpen(m_hInNo) &&
      platform::CurrentSettings().pacing == platform::Pacing::Fast) {
    const SetPaths& outPaths = PathsOf(m_strOutFileNo, m_outPaths);
    DropMovedFiles({{&m_hOutData, &outPaths.strData}, {&m_hOutPtr, &outPaths.strOutPtr}});
    if (IsOpen(m_hOutData))
      return DeliverRecord(pBuffer, pnLen, nCommit, pszAttachName, pbIdle, pbMoved);
  }
  m_bOutBehindWriter = false;

  const int nCompare = ComparePtr();
  if (nCompare == kWriterUnreadable) {
    *pbIdle = true;
    return -3;
  }
  if (nCompare < 0) {
    SetReason(QUORVEL_E_DAMAGED, "the reader's position " + m_strOutFileNo + " at" + m_strOutPtr +
                                     " lies beyond the writer's " + m_strInFileNo + " at" +
                                     m_strInPtr);
    return -1;
  }
  if (nCompare == 0) {
    if (m_nInFlag == 1) {
      platform::Trace("本文件内输入数据已经写完，表示该文件已经传输完成\r\n");
      return MoveOutOn(pbMoved);
    }
    platform::Trace("入出指针相同，并且输入还没有完，表示没有新数据\r\n");
    *pbIdle = true;
    return -3;
  }

  // A rollover or a reopen that failed (a full disk, say) left the reader
  // without its files; they are put back as the opening would, so that
  // once there is room again this call goes on instead of failing for good.
  if (!IsOpen(m_hOutData) && ResumeOutFiles() != 0) return -1;
  if (ReadOutSetEnd() != 0) return -1;
  // In the writer's own set the end just read is the writer's published end.
  m_bOutBehindWriter = store::CompareNoCase(m_strInFileNo, m_strOutFileNo) == 0;
  return DeliverRecord(pBuffer, pnLen, nCommit, pszAttachName, pbIdle, pbMoved);
}

int CFileQueue::DeliverRecord(char* pBuffer, int* pnLen, int nCommit, char* pszAttachName,
                              bool* pbIdle, bool* pbMoved) {
  const int nRead = ReadData(pBuffer, pnLen, pszAttachName);
  if (nRead == -1) {
    m_bOutBehindWriter = false;
    return -1;
  }
  if (nRead == kEndOfData) {
    m_bOutBehindWriter = false;
    // The end of what the writer has published in its current set, reached
    // over damaged bytes: nothing more is waiting there yet.
    if (store::CompareNoCase(m_strInFileNo, m_strOutFileNo) == 0) {
      *pbIdle = true;
      return -3;
    }
    platform::Trace("文件已经输出完，开始切换到另外一个\r\n");
    return MoveOutOn(pbMoved);
  }
  if (nCommit == 0) return 0;

  // Consuming the message: the offset behind it becomes the reader's stored
  // position.
  if (!IsOpen(m_hOutPtr) &&
      OpenFilePtr(store::kOutSide, m_hOutPtr, Disposition::OpenExisting) != 0) {
    m_bOutBehindWriter = false;
    return -1;
  }
  const std::int32_t nOld = m_nOutPtr;
  m_nOutPtr = m_nOutNext;
  platform::Trace("输出指针%ld\r\n", static_cast<long>(m_nOutPtr));
  // With QUORVEL_SYNC=1 a commit counts once the new position is on the
  // disk.
  // A pointer file shorter than its record (left empty by a full disk) takes
  // the record in one step when it cannot take it in place.
  if ((WriteFilePtr(store::kOutSide, m_hOutPtr) == 0 || StoreOutPtr() == 0) &&
      SyncToDisk({m_hOutPtr}, false) == 0) {
    if (m_bSpareMissing) MakeSparePtr();
    return 0;
  }
  m_nOutPtr = nOld;
  m_strOutPtr = store::FormatOffset(m_nOutPtr);
  m_bOutBehindWriter = false;
  return -1;
}

int CFileQueue::ReadData(char* pBuffer, int* pnLen, char* pszAttachName) {
  if (!IsOpen(m_hOutData)) {
    if (!HasReason()) SetReason(QUORVEL_E_IO, "the reader's data file is not open");
    return -1;
  }
  *pnLen = 0;
  const std::int64_t nFileEnd = Os().Seek(m_hOutData, 0, SeekFrom::End);
  if (nFileEnd < 0) {
    SetSystemReason(store::DataPath(m_strRootDir, m_strOutFileNo), QUORVEL_E_IO);
    return -1;
  }
  // The reader never looks beyond the writer's published end: what lies
  // there was never acknowledged, and in a set the writer has left it would
  // otherwise be delivered.
  // Nor beyond the largest offset a pointer record holds, so that the
  // position behind every record it delivers can be committed, and the
  // byte-by-byte search never runs past what a 32-bit offset counts.
  const std::int64_t nLimit = std::min({nFileEnd, m_nOutEnd, store::kMaxOffset});

  char header[store::kHeaderLength];
  unsigned char trailer[store::kTrailerLength];
  // A record is accepted where the rule of store/record_scanner.h finds
  // one; anything else is passed over one byte at a time.
  for (; m_nOutPtr >= 0 && m_nOutPtr < nLimit; ++m_nOutPtr) {
    // A read that fails is not the end of the data, nor damage: the record
    // is still there. The call fails without consuming anything, and the
    // next one reads the same offset again, instead of passing over the
    // record or moving the reader on to the next file set. Every read names
    // its offset, so no call positions the file first.
    std::memset(header, 0, sizeof header);
    const int nWant =
        static_cast<int>(std::min<std::int64_t>(store::kHeaderLength, nLimit - m_nOutPtr));
    // Every byte asked for lies before the end of the file, so a read that
    // comes back short is a failed read, not damage: passing over the
    // record would lose it.
    if (Os().ReadAt(m_hOutData, m_nOutPtr, header, nWant) != nWant) {
      SetSystemReason(store::DataPath(m_strRootDir, m_strOutFileNo), QUORVEL_E_IO);
      return -1;
    }
    store::RecordHeader parsed;
    if (!store::ParseRecordHeader(header, nWant, &parsed) ||
        !store::RecordFits(m_nOutPtr, parsed.body_length, nLimit)) {
      continue;
    }
    // Body and trailer come in one read when both fit the caller's buffer;
    // the trailer's bytes are then taken out of it behind the body.
    const std::int64_t nBody = static_cast<std::int64_t>(m_nOutPtr) + nWant;
    const int nLength = parsed.body_length;
    if (nLength + store::kTrailerLength <= store::kMaxReadBody) {
      const int nRest = nLength + store::kTrailerLength;
      if (Os().ReadAt(m_hOutData, nBody, pBuffer, nRest) != nRest) {
        SetSystemReason(store::DataPath(m_strRootDir, m_strOutFileNo), QUORVEL_E_IO);
        return -1;
      }
      std::memcpy(trailer, pBuffer + nLength, store::kTrailerLength);
    } else if (Os().ReadAt(m_hOutData, nBody, pBuffer, nLength) != nLength ||
               Os().ReadAt(m_hOutData, nBody + nLength, trailer, store::kTrailerLength) !=
                   store::kTrailerLength) {
      SetSystemReason(store::DataPath(m_strRootDir, m_strOutFileNo), QUORVEL_E_IO);
      return -1;
    }
    if (!store::IsRecordTrailer(trailer[0], trailer[1])) continue;
    // The record ends within nLimit, so the offset behind it is one that a
    // pointer record holds.
    m_nOutNext = static_cast<std::int32_t>(nBody + nLength + store::kTrailerLength);

    *pnLen = parsed.body_length;
    std::memset(pszAttachName, 0, store::kAttachNameLength + 1);
    if (parsed.attachment) {
      std::memcpy(pszAttachName, parsed.stored_name.data(), parsed.stored_name.size());
    }
    return 0;
  }
  return kEndOfData;
}

int CFileQueue::ReadOutSetEnd() {
  if (store::CompareNoCase(m_strInFileNo, m_strOutFileNo) == 0) {
    // The writer's own set: its end as ComparePtr has just read it.
    m_nOutEnd = m_nInPtr;
    return 0;
  }
  // A set the writer has left keeps its published end for good once its
  // pointer file says so; it is read once per set.
  if (m_strOutEndFileNo == m_strOutFileNo) return 0;
  m_nOutEnd = INT64_MAX;
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  const FileHandle hPtr = Os().OpenFile(
      store::PtrPath(m_strRootDir, store::kInSide, m_strOutFileNo), Disposition::OpenExisting);
  std::string strRecord(store::kPtrRecordLength, '\0');
  int nRead = -1;
  if (IsOpen(hPtr)) {
    if (Os().Seek(hPtr, 0, SeekFrom::Begin) == 0) {
      nRead = Os().ReadFile(hPtr, &strRecord[0], store::kPtrRecordLength);
    }
    Os().CloseFile(hPtr);
  }
  hold.Release();
  // Without a readable pointer file (removed by hand, or a store of an
  // earlier revision) the set is read to its physical end, as it always
  // was.
  if (nRead != store::kPtrRecordLength) return 0;
  const store::PtrRecord record = store::ParsePtrRecord(strRecord.data());
  const std::int32_t nEnd = record.offset;
  const int nFlag = record.flag;
  if (nEnd < 0) return 0;
  m_nOutEnd = nEnd;
  if (nFlag == 1) m_strOutEndFileNo = m_strOutFileNo;
  return 0;
}

int CFileQueue::ResumeOutFiles() {
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  // NOOUT.DAT names the set the reader is on; a rollover that failed after
  // it chose the next set may not have written it.
  // The pointer file goes first, as in a move: NOOUT.DAT names a set only
  // once its pointer file holds a record. A missing one, or one left empty
  // or short, gets the position the reader holds, as at the opening, in one
  // step; the stored position counts otherwise.
  bool bOk = true;
  if (!IsOpen(m_hOutPtr) &&
      OpenFilePtr(store::kOutSide, m_hOutPtr, Disposition::OpenExisting) != 0) {
    bOk = StoreOutPtr() == 0;
  } else if (ReadFilePtr(store::kOutSide, m_hOutPtr) != 0) {
    bOk = StoreOutPtr() == 0;
  }
  bOk = bOk && StoreOutFileNo() == 0;
  bOk = bOk && SyncToDisk({m_hOutNo, m_hOutPtr}, true) == 0 &&
        OpenFileData(store::kOutSide, m_hOutData, Disposition::OpenExisting) == 0;
  return bOk ? 0 : -1;
}

int CFileQueue::ShiftFileOut() {
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  platform::Trace("开始切换输出文件时文件号:%s", m_strOutFileNo.c_str());
  CloseFile(m_hOutData);

  m_nOutFlag = 1;
  m_strOutFlag = store::FormatFlag(m_nOutFlag);
  if (WriteFilePtr(store::kOutSide, m_hOutPtr) != 0) {
    hold.Release("SHIFTFILEOUT1 RELEASE MUTEX ERROR!\r\n");
    return -1;
  }
  CloseFile(m_hOutPtr);

  const std::string strNext = GetNexOutFilePtr();
  platform::Trace("下一个输出文件的文件号:%s!\r\n", strNext.c_str());
  if (store::CompareNoCase(strNext, m_strOutFileNo) == 0) {
    // No later file set yet: the reader stays, with its files open again at
    // its offset, so that it goes on delivering and committing once the
    // writer's data arrives.
    const bool bReopened =
        OpenFilePtr(store::kOutSide, m_hOutPtr, Disposition::OpenExisting) == 0 &&
        OpenFileData(store::kOutSide, m_hOutData, Disposition::OpenExisting) == 0;
    hold.Release("SHIFTFILEOUT2 RELEASE MUTEX ERROR!\r\n");
    return bReopened ? 0 : -1;
  }

  // The next set's pointer file is made with its record in one step, and
  // only then does NOOUT.DAT name the set: a move stopped in between (a
  // kill, a full disk) leaves the reader on its finished set with nothing
  // half made, and the spare made while there was room lets the move go on
  // when the disk is full. Failing here, the reader stays at the end of its
  // set and the next call moves it again.
  const std::string strNextPtr = store::PtrPath(m_strRootDir, store::kOutSide, strNext);
  if (PutOutFileWhole(strNextPtr, store::FormatOffset(0) + store::FormatFlag(0)) != 0) {
    hold.Release("SHIFTFILEOUT5 RELEASE MUTEX ERROR!\r\n");
    return -1;
  }

  // The position goes with the file number: from here on the reader is at
  // the start of the next set, so that repairing its files after a failure
  // below (ResumeOutFiles) starts that set from its beginning.
  m_strOutFileNo = strNext;
  m_nOutFlag = 0;
  m_nOutPtr = 0;
  m_strOutFlag = store::FormatFlag(m_nOutFlag);
  m_strOutPtr = store::FormatOffset(m_nOutPtr);
  if (StoreOutFileNo() != 0) {
    hold.Release("SHIFTFILEOUT3 RELEASE MUTEX ERROR!\r\n");
    return -1;
  }
  if (OpenFilePtr(store::kOutSide, m_hOutPtr, Disposition::OpenExisting) != 0) {
    hold.Release("SHIFTFILEOUT6 RELEASE MUTEX ERROR!\r\n");
    return -1;
  }
  int nResult = OpenFileData(store::kOutSide, m_hOutData, Disposition::OpenExisting);
  // With QUORVEL_SYNC=1 the reader's move and the files it made reach the
  // disk before the rollover counts as done.
  if (nResult == 0) nResult = SyncToDisk({m_hOutNo, m_hOutPtr}, true);
  // The spare for the next move, while there may still be room.
  MakeSparePtr();
  hold.Release("SHIFTFILEOUT7 RELEASE MUTEX ERROR!\r\n");
  return nResult;
}

int CFileQueue::PutOutFileWhole(const std::string& strPath, const std::string& strRecord) {
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  // The second spare is taken only when the first is gone; without either,
  // the first is made now, which needs room.
  std::string strSpare = m_strRootDir + store::kSparePtrName;
  if (!Os().PathExists(strSpare) && Os().PathExists(m_strRootDir + store::kSpareNoName)) {
    strSpare = m_strRootDir + store::kSpareNoName;
  }
  const int nSize = static_cast<int>(strRecord.size());
  // A spare of twelve bytes takes the record in place, without new room.
  const FileHandle hSpare = Os().OpenFile(strSpare, Disposition::OpenAlways);
  if (!IsOpen(hSpare)) return -1;
  bool bOk = Os().WriteAt(hSpare, 0, strRecord.data(), nSize) == nSize;
  if (bOk && Os().Seek(hSpare, 0, SeekFrom::End) != nSize) bOk = Os().Truncate(hSpare, nSize);
  if (bOk && platform::CurrentSettings().sync) bOk = Os().FlushFile(hSpare);
  Os().CloseFile(hSpare);
  bOk = bOk && Os().MoveReplacing(strSpare, strPath) == platform::MoveResult::Ok;
  // A spare that could not take the record is no use to the next one either.
  if (!bOk) Os().RemoveFile(strSpare);
  m_bSpareMissing = true;
  return bOk ? 0 : -1;
}

void CFileQueue::MakeReaderSpares() {
  LockHold hold(*this);
  if (!hold.Held() || Os().PathExists(store::FileNoPath(m_strRootDir, store::kOutSide))) return;
  MakeSparePtr();
  MakeSpare(m_strRootDir + store::kSpareNoName);
}

void CFileQueue::MakeSparePtr() {
  m_bSpareMissing = !MakeSpare(m_strRootDir + store::kSparePtrName);
}

bool CFileQueue::MakeSpare(const std::string& strSpare) {
  LockHold hold(*this);
  if (!hold.Held()) return false;
  if (Os().PathExists(strSpare)) return true;
  const std::string strRecord = store::FormatOffset(0) + store::FormatFlag(0);
  const int nSize = static_cast<int>(strRecord.size());
  const FileHandle hSpare = Os().OpenFile(strSpare, Disposition::CreateNew);
  if (!IsOpen(hSpare)) return false;
  const bool bOk = Os().WriteAt(hSpare, 0, strRecord.data(), nSize) == nSize;
  Os().CloseFile(hSpare);
  // An empty spare is no reserve: it would need room just the same.
  if (!bOk) Os().RemoveFile(strSpare);
  return bOk;
}

int CFileQueue::StoreOutPtr() {
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  // A file of the record's length takes it in place, needing no room, and a
  // write that fails there is a failure like any other. Only a file that is
  // missing or of another length (left empty by a full disk, say) is given
  // the record in one step.
  if (IsOpen(m_hOutPtr) && Os().Seek(m_hOutPtr, 0, SeekFrom::End) == store::kPtrRecordLength) {
    return WriteFilePtr(store::kOutSide, m_hOutPtr);
  }
  m_strOutPtr = store::FormatOffset(m_nOutPtr);
  m_strOutFlag = store::FormatFlag(m_nOutFlag);
  if (m_strOutPtr.size() + m_strOutFlag.size() != store::kPtrRecordLength) return -1;
  CloseFile(m_hOutPtr);
  if (PutOutFileWhole(store::PtrPath(m_strRootDir, store::kOutSide, m_strOutFileNo),
                      m_strOutPtr + m_strOutFlag) != 0) {
    return -1;
  }
  return OpenFilePtr(store::kOutSide, m_hOutPtr, Disposition::OpenExisting);
}

int CFileQueue::StoreOutFileNo() {
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  if (IsOpen(m_hOutNo) && Os().Seek(m_hOutNo, 0, SeekFrom::End) == store::kFileNoLength) {
    return WriteFileNo(store::kOutSide, m_hOutNo);
  }
  CloseFile(m_hOutNo);
  if (PutOutFileWhole(store::FileNoPath(m_strRootDir, store::kOutSide), m_strOutFileNo) != 0) {
    return -1;
  }
  return OpenFileNo(store::kOutSide, m_hOutNo, Disposition::OpenExisting);
}

std::string CFileQueue::GetNexOutFilePtr() {
  // A rollover makes the set of the next sequence number of the same day,
  // and no file number lies between the two in name order: when that set's
  // pointer file is there, it is the answer, without listing a folder that
  // may hold a thousand sets. Anything else (a new day, a gap, a name that
  // is not twelve digits) is found by the listing below.
  const bool bDigits = store::IsFileNo(m_strOutFileNo);
  const int nSeq = store::SequenceOf(m_strOutFileNo);
  if (bDigits && nSeq < 9999) {
    const std::string strFollowing =
        store::MakeFileNo(m_strOutFileNo.substr(0, store::kDateLength), nSeq + 1);
    if (Os().PathExists(store::PtrPath(m_strRootDir, store::kInSide, strFollowing))) {
      platform::Trace("GetNexOutFilePtr中当前文件号:%s\r\n下一个文件号:%s\r\n",
                      m_strOutFileNo.c_str(), strFollowing.c_str());
      return strFollowing;
    }
  }
  ListFiles(store::kInPtrPattern, m_fileList);
  // The first set after the reader's own in name order, which is the order
  // of creation; the reader's own when none follows. A reader whose own set
  // is no longer listed takes the first set after it too, never a later
  // one: passing over a set would leave its messages unread for good.
  std::string strNext = m_strOutFileNo;
  for (const std::string& strName : m_fileList) {
    const std::string strFileNo = store::FileNoOfListedName(strName, store::kInSide);
    // A name whose number is not twelve digits is no set of the writer's.
    if (store::IsFileNo(strFileNo) && store::CompareNoCase(strFileNo, m_strOutFileNo) > 0) {
      strNext = strFileNo;
      break;
    }
  }
  platform::Trace("GetNexOutFilePtr中当前文件号:%s\r\n下一个文件号:%s\r\n", m_strOutFileNo.c_str(),
                  strNext.c_str());
  return strNext;
}

}  // namespace quorvel

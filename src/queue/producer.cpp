// The producer's side: opening the input side, appending messages and
// moving the writer to a new file set.
#include <cstdint>
#include <cstring>
#include <vector>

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

constexpr int kPause = 10;
constexpr int kAttempts = 3;

// The name under which an attachment's copy is written before it replaces
// the earlier copy of its name. It is longer than the header's 54-byte name
// field, so that no attachment can ever be stored under it; the lock is held
// while it exists, so one name serves every producer of the queue, and a
// copy that a killed producer left behind is removed by the next one.
constexpr char kCopyInProgress[] = "~attachment-copy-in-progress-never-a-delivered-name.tmp";
static_assert(sizeof kCopyInProgress - 1 > store::kAttachNameLength,
              "the temporary name must not fit the attachment field");
constexpr int kCopyChunk = 64 * 1024;

platform::Platform& Os() { return platform::Current(); }

bool IsOpen(FileHandle hFile) { return hFile != platform::kInvalidFile; }

// What an attachment argument resolves to.
struct Attachment {
  std::string strFullPath;
  std::string strName;
};

// Resolves the attachment argument as the record needs it: a full path that
// fits the 128-byte path buffer and a file name that fits the header's
// 54-byte field. Anything else is refused before the store is touched.
bool ResolveAttachment(const char* pszAttachFile, Attachment* pAttachment) {
  if (pszAttachFile == nullptr) return true;
  if (*pszAttachFile == '\0') {
    SetReason(QUORVEL_E_ATTACHMENT, "the attachment's name is empty");
    return false;
  }
  if (!Os().FullPathName(pszAttachFile, &pAttachment->strFullPath, &pAttachment->strName)) {
    SetSystemReason(std::string("attachment ") + pszAttachFile, QUORVEL_E_ATTACHMENT);
    return false;
  }
  // The reader takes a name that is not a plain file name for damage (it
  // would lead its consumer out of the Attachment folder), so such a name
  // is refused here rather than stored and never delivered. So is a name
  // that begins or ends with a blank: the field is padded with blanks, and
  // the consumer, who strips them, would open another file.
  const std::string& strName = pAttachment->strName;
  const std::string strWhat = "attachment " + pAttachment->strFullPath;
  if (pAttachment->strFullPath.size() >= static_cast<std::size_t>(store::kFullPathBufferSize)) {
    SetReason(QUORVEL_E_ATTACHMENT, strWhat + ": the full path has 128 characters or more");
    return false;
  }
  if (!store::IsPlainFileName(strName)) {
    SetReason(QUORVEL_E_ATTACHMENT, strWhat + ": not a plain file name");
    return false;
  }
  if (strName.size() > static_cast<std::size_t>(store::kAttachNameLength)) {
    SetReason(QUORVEL_E_ATTACHMENT, strWhat + ": the file name is longer than 54 characters");
    return false;
  }
  if (strName.front() == ' ' || strName.back() == ' ') {
    SetReason(QUORVEL_E_ATTACHMENT, strWhat + ": the file name begins or ends with a blank");
    return false;
  }
  return true;
}

// True when the attachment is a regular file that can be read. A FIFO would
// block the copy's open, and a device such as /dev/zero would be copied
// until the disk is full, both with the lock held and the consumer waiting
// on it; they are refused before the lock is taken.
bool IsReadableRegularFile(const std::string& strPath) {
  const FileHandle hFile = Os().OpenForReading(strPath);
  if (!IsOpen(hFile)) {
    const long nError = Os().LastError();
    if (Os().KindOfError(nError) == platform::ErrorKind::NotRegular) {
      SetReason(QUORVEL_E_ATTACHMENT, "attachment " + strPath + " is not a regular file");
    } else {
      SetSystemReason("attachment " + strPath, nError, QUORVEL_E_ATTACHMENT);
    }
    return false;
  }
  Os().CloseFile(hFile);
  return true;
}

// Arguments that would overflow the record or mislead the reader are
// refused before anything is touched.
bool AcceptEnqueueArguments(const char* pData, int nLen, const char* pszAttachFile) {
  if (nLen < 0 || nLen > store::kMaxBody) {
    SetReason(QUORVEL_E_ARGUMENT,
              "the length " + std::to_string(nLen) + " is not between 0 and 19934");
    return false;
  }
  if (pData == nullptr && nLen > 0) {
    SetReason(QUORVEL_E_ARGUMENT, "no body (a null pointer) for a length above 0");
    return false;
  }
  Attachment attachment;
  return ResolveAttachment(pszAttachFile, &attachment) &&
         (pszAttachFile == nullptr || IsReadableRegularFile(attachment.strFullPath));
}

}  // namespace

int CFileQueue::InitInQueue() {
  ConsoleLine("\r\n初始化输入队列\r\n");
  ResetInFields();
  if (CreateQueueMutex() != 0) return -1;
  bool bStartedFresh = false;
  const int nOpened = OpenOrStartInStore(&bStartedFresh);
  if (nOpened != 0 || bStartedFresh) return nOpened;
  if (ReadFileNo(store::kInSide, m_hInNo) != 0) return -1;
  // The pointer record and the data file of the set NOIN.DAT names, each
  // repaired when missing or damaged.
  if (ResumeInSetFiles() != 0) return -1;
  const int nResult = CompleteStoppedRollover();
  // What lies beyond the published end is what an append that never
  // returned 0 left behind; it goes now, so that no one mistakes it for
  // data. Failing here keeps nothing from working: the next append cuts it.
  if (nResult == 0) CutInDataToPublishedEnd();
  CloseFile(m_hInPtr);
  CloseFile(m_hInData);
  return nResult;
}

int CFileQueue::OpenOrStartInStore(bool* pbStartedFresh) {
  // Finding NOIN.DAT missing and starting the fresh store happen under one
  // hold of the lock: otherwise a producer and a consumer opening an empty
  // directory at the same moment could both start one, and the second
  // would empty the first one's data, messages already stored included.
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  if (OpenFileNo(store::kInSide, m_hInNo, Disposition::OpenExisting) != 0) {
    // An existing store is never replaced by a fresh one: only a missing
    // NOIN.DAT starts a new store.
    // (OpenFileNo has said why it could not open the file.)
    if (Os().PathExists(store::FileNoPath(m_strRootDir, store::kInSide))) return -1;
    *pbStartedFresh = true;
    return NewInFileSet();
  }
  // An empty NOIN.DAT in a directory without any file set is what a
  // producer leaves when it is stopped during the very first opening,
  // between creating NOIN.DAT and writing the first file number into it.
  // No message can have been stored yet, so the fresh store is started
  // again. Any other NOIN.DAT that cannot be read is refused and left as
  // it is.
  if (Os().Seek(m_hInNo, 0, SeekFrom::End) == 0 &&
      ListFiles(store::kInPtrPattern, m_fileList) == 0 &&
      ListFiles(store::kDataPattern, m_fileList) == 0) {
    *pbStartedFresh = true;
    return NewInFileSet();
  }
  return 0;
}

int CFileQueue::CompleteStoppedRollover() {
  if (m_nInFlag != 1) return 0;
  // The state was read step by step, each step under its own hold of the
  // lock, so the other side may have moved the writer on in between (its
  // own rollover may be what marked this set finished). The rollover is
  // made under one hold, after NOIN.DAT has been read again: one made from
  // a set that NOIN.DAT no longer names would take NOIN.DAT back to an
  // older set and empty the newer set's pointer file, and the producer
  // would then append behind the reader.
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  const std::string strRead = m_strInFileNo;
  int nResult = 0;
  if (ReadFileNo(store::kInSide, m_hInNo) == 0 &&
      store::CompareNoCase(m_strInFileNo, strRead) != 0) {
    nResult = ResumeInSetFiles();
  }
  while (m_nInFlag == 1 && nResult == 0) nResult = ShiftFileIn();
  return nResult;
}

int CFileQueue::RepairInPtr() {
  // The data file's end is published in the same hold that measures it: an
  // append in between would otherwise lose its publication, and the next
  // append would cut it off.
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  const bool bDataExists = Os().PathExists(store::DataPath(m_strRootDir, m_strInFileNo));
  // Offset 0 opens the data file without positioning it.
  m_nInPtr = 0;
  if (OpenFileData(store::kInSide, m_hInData,
                   bDataExists ? Disposition::OpenExisting : Disposition::CreateAlways) != 0) {
    return -1;
  }
  const std::int64_t nEnd = Os().Seek(m_hInData, 0, SeekFrom::End);
  if (!store::ToOffset(nEnd, &m_nInPtr)) {
    SetReason(QUORVEL_E_DAMAGED, store::DataPath(m_strRootDir, m_strInFileNo) +
                                     " is larger than a pointer record can count");
    return -1;
  }
  if (!IsOpen(m_hInPtr) && OpenFilePtr(store::kInSide, m_hInPtr, Disposition::CreateAlways) != 0) {
    return -1;
  }
  if (WriteFilePtr(store::kInSide, m_hInPtr) != 0) return -1;
  return SyncToDisk({m_hInPtr, m_hInData}, true);
}

int CFileQueue::ResumeInFiles() {
  if (ReadFileNo(store::kInSide, m_hInNo) != 0) return -1;
  return ResumeInSetFiles();
}

int CFileQueue::ResumeInSetFiles() {
  // The look and the repair happen under one hold of the lock: the other
  // side may be opening too after a kill (a consumer's opening runs this as
  // well), and a producer that stores between the look and the repair
  // would have its messages undone, its data file created anew over them or
  // its published end written back to the end found before them.
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  // The pointer and data files stay open from the last call while NOIN.DAT
  // names the same set and they are still in place; otherwise they are
  // opened afresh.
  const SetPaths& paths = PathsOf(m_strInFileNo, m_inPaths);
  DropMovedFiles({{&m_hInPtr, &paths.strInPtr}, {&m_hInData, &paths.strData}});
  // A pointer file that is missing or shorter than its record is what a
  // rollover stopped by a kill or a full disk leaves in the set it was
  // starting; so is one with an offset that cannot be used (an offset of -1
  // would open without positioning). The record is started afresh at the
  // data file's physical end, so that the data file, existing or not, is
  // kept whole, and once there is room again the next call succeeds
  // without a reopen.
  const bool bPtrOpen =
      IsOpen(m_hInPtr) || OpenFilePtr(store::kInSide, m_hInPtr, Disposition::OpenExisting) == 0;
  const int nRead = bPtrOpen ? ReadFilePtr(store::kInSide, m_hInPtr) : -1;
  if (nRead == -2) return -1;
  if (nRead == -1) m_nInFlag = 0;
  if (nRead == -1 || m_nInPtr < 0) return RepairInPtr();
  if (IsOpen(m_hInData) ||
      OpenFileData(store::kInSide, m_hInData, Disposition::OpenExisting) == 0) {
    return 0;
  }
  // A rollover stopped before it made the data file; existing data that
  // cannot be opened is never replaced (OpenFileData has said why it could
  // not be opened).
  if (Os().PathExists(store::DataPath(m_strRootDir, m_strInFileNo))) return -1;
  if (OpenFileData(store::kInSide, m_hInData, Disposition::CreateAlways) != 0) return -1;
  return SyncToDisk({m_hInData}, true);
}

int CFileQueue::CutInDataToPublishedEnd() {
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  // Everything is read again under this one hold: a published end read
  // earlier could be older than another producer's last append.
  int nResult = -1;
  if (ReadFileNo(store::kInSide, m_hInNo) == 0 &&
      OpenFilePtr(store::kInSide, m_hInPtr, Disposition::OpenExisting) == 0 &&
      ReadFilePtr(store::kInSide, m_hInPtr) == 0 &&
      OpenFileData(store::kInSide, m_hInData, Disposition::OpenExisting) == 0) {
    const std::int64_t nEnd = Os().Seek(m_hInData, 0, SeekFrom::End);
    nResult = 0;
    // A set the writer has left is never appended to again; its reader
    // stops at the published end anyway.
    if (m_nInFlag == 0 && m_nInPtr >= 0 && nEnd > m_nInPtr && !Os().Truncate(m_hInData, m_nInPtr)) {
      nResult = -1;
    }
  }
  return nResult;
}

int CFileQueue::NewInFileSet() {
  m_strInFileNo = store::FormatDate(Os().Today());
  m_nInFlag = 0;
  m_nInPtr = 0;
  m_strInFlag = store::FormatFlag(m_nInFlag);
  m_strInPtr = store::FormatOffset(m_nInPtr);
  m_strInFileNo = store::MakeFileNo(m_strInFileNo, 0);
  if (OpenFileNo(store::kInSide, m_hInNo, Disposition::CreateAlways) != 0) return -1;
  if (WriteFileNo(store::kInSide, m_hInNo) != 0) return -1;
  if (OpenFilePtr(store::kInSide, m_hInPtr, Disposition::CreateAlways) != 0) return -1;
  if (WriteFilePtr(store::kInSide, m_hInPtr) != 0) return -1;
  if (OpenFileData(store::kInSide, m_hInData, Disposition::CreateAlways) != 0) return -1;
  // Room for a consumer's first opening, made while there is room.
  MakeReaderSpares();
  return SyncToDisk({m_hInNo, m_hInPtr, m_hInData}, true);
}

// The part of Enqueue that runs under one hold of the lock: the writer's
// files reread, a stopped rollover completed, the record appended, made to
// last and published. *pbAppendFailed tells a failed append (cut back
// already) from the other failures, after which the input side starts
// afresh once the hold has ended.
int CFileQueue::AppendUnderLock(const char* pData, int nLen, int nFlag, const char* pszAttachFile,
                                bool* pbAppendFailed) {
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  const auto fail = [this] {
    CloseFile(m_hInPtr);
    return -1;
  };
  // The writer's file set and offset, reread under the lock: another
  // process, or a restart, may have moved them since the last call.
  if (ResumeInFiles() != 0) return fail();

  // A set marked finished is what a rollover stopped between its first
  // two writes leaves (a kill, a full disk, another producer's failed
  // call). Appending to it would take the data file past its limit and
  // put messages where a reader may already have moved on from; the
  // rollover is completed first, as the opening completes it.
  while (m_nInFlag != 0) {
    if (ShiftFileIn() != 0) return fail();
  }

  if (nLen == 0) {
    const int nShifted = nFlag == 1 ? ShiftFileIn() : 0;
    if (nShifted != 0) CloseFile(m_hInPtr);
    return nShifted;
  }
  // In 64 bits, so that no offset read from the store can wrap the sum.
  if (std::int64_t{m_nInPtr} + nLen + store::kHeaderLength > std::int64_t{store::kDataFileLimit}) {
    platform::Trace("队列超过最大文件大小开始切换!!\r\n");
    if (ShiftFileIn() != 0) return fail();
  }

  if (WriteFileDataIn(pData, nLen, pszAttachFile) != 0) {
    *pbAppendFailed = true;
    return -1;
  }

  if (PublishAppendedRecord(nLen) != 0) return fail();
  // The pointer and data files stay open for the next call.
  return 0;
}

int CFileQueue::PublishAppendedRecord(int nLen) {
  // The record is cut off again when it cannot be made to last or cannot
  // be published: its Enqueue does not return 0, so a caller who sends
  // the message again must not find it stored twice.
  const std::int32_t nStart = m_nInPtr - static_cast<std::int32_t>(store::RecordSize(nLen));
  if (SyncToDisk({m_hInData}, false) != 0) {
    Os().Truncate(m_hInData, nStart);
    m_nInPtr = nStart;
    return -1;
  }
  // Storing the new end offset is what publishes the record.
  if (WriteFilePtr(store::kInSide, m_hInPtr) != 0) {
    Os().Sleep(kPause);
    if (WriteFilePtr(store::kInSide, m_hInPtr) != 0) {
      // The failed writes may have left part of the new end in the
      // pointer file; the record is cut only once the old end stands
      // there again.
      m_nInPtr = nStart;
      if (WriteFilePtr(store::kInSide, m_hInPtr) == 0) Os().Truncate(m_hInData, nStart);
      return -1;
    }
  }
  // Published but perhaps not yet on the disk: -1 tells the caller that
  // the message is not known to survive a power loss.
  return SyncToDisk({m_hInPtr}, false);
}

int CFileQueue::Enqueue(const char* pData, int nLen, int nFlag, const char* pszAttachFile) {
  if (!AcceptEnqueueArguments(pData, nLen, pszAttachFile)) return -1;
  if (FollowQueuePath(0) != 0) return -1;
  bool bAppendFailed = false;
  const int nResult = AppendUnderLock(pData, nLen, nFlag, pszAttachFile, &bAppendFailed);
  if (bAppendFailed) RestartInSideAfterFailedAppend();
  if (nResult != 0) return nResult;
  return ConfirmAndWakeConsumers();
}

void CFileQueue::RestartInSideAfterFailedAppend() {
  // The append failed and was cut back: the input side starts afresh, once
  // the call's hold on the lock has ended. The message is not stored, and
  // the reason stays the append's.
  KeepReason keep;
  Close(0);
  InitInQueue();
  CloseFile(m_hInPtr);
  CloseFile(m_hInData);
}

int CFileQueue::ConfirmAndWakeConsumers() {
  // A path switched to another folder during the call leaves the message in
  // the folder the call began with, which is no longer the queue at the
  // path: the caller is told it is not stored, and sends it again there.
  if (Os().CheckLockPlace(m_hMutex, platform::PlaceCheck::AppendEnd) ==
      platform::LockPlace::Moved) {
    return -1;
  }
  // The new pointer record is out (a record's end or a new set): a consumer
  // waiting for it looks again now. Under either pacing, so that consumers
  // of both kinds are served.
  Os().NotifyPublication(m_hMutex);
  return 0;
}

int CFileQueue::WriteFileDataIn(const char* pData, int nLen, const char* pszAttachFile) {
  if (!IsOpen(m_hInData)) {
    if (!HasReason()) SetReason(QUORVEL_E_IO, "the writer's data file is not open");
    return -1;
  }

  // The first append of a new day starts a new file set. A failed rollover
  // leaves no data handle, and the write below fails.
  const std::string strToday = store::FormatDate(Os().Today());
  if (store::CompareNoCase(strToday, m_strInFileNo.substr(0, store::kDateLength)) > 0) {
    ShiftFileIn();
  }

  Attachment attachment;
  if (!ResolveAttachment(pszAttachFile, &attachment)) return -1;
  const bool bAttach = pszAttachFile != nullptr;
  // The record is assembled in the buffer kept for it: header, exactly the
  // nLen bytes given as the body, whatever they hold, and CR LF.
  if (nLen < 0 || nLen > store::kMaxBody) return -1;
  const int nSize = static_cast<int>(store::RecordSize(nLen));
  if (m_recordBuffer.size() < static_cast<std::size_t>(store::kRecordBufferSize)) {
    m_recordBuffer.resize(store::kRecordBufferSize);
  }
  char* const record = m_recordBuffer.data();
  store::WriteDataHeader(bAttach ? "MA" : "MN", nLen, bAttach ? attachment.strName.data() : "",
                         bAttach ? attachment.strName.size() : 0, record);
  if (nLen > 0) std::memcpy(record + store::kHeaderLength, pData, static_cast<std::size_t>(nLen));
  record[store::kHeaderLength + nLen] = '\r';
  record[store::kHeaderLength + nLen + 1] = '\n';

  LockHold hold(*this);
  if (!hold.Held()) return -1;
  // The record goes to the published end. Bytes beyond it are what an
  // append that never returned 0 left (a kill inside its write, a full
  // disk): they are cut off first, so that the record never lands behind a
  // fragment that would swallow it, and a message sent again is stored
  // once. A published end beyond the physical end (a data file cut short by
  // someone) leaves a gap of zeros, which the reader skips as damage.
  const std::int64_t nFileEnd = Os().Seek(m_hInData, 0, SeekFrom::End);
  if (m_nInPtr < 0 || nFileEnd < 0 ||
      (nFileEnd > m_nInPtr && !Os().Truncate(m_hInData, m_nInPtr))) {
    SetSystemReason(store::DataPath(m_strRootDir, m_strInFileNo), QUORVEL_E_IO);
    hold.Release("WRITEFILEDATAIN1 RELEASE MUTEX ERROR!\r\n");
    return -1;
  }
  platform::Trace("A队列中写入数据的指针位置%ld\r\n", static_cast<long>(m_nInPtr));

  bool bWritten = false;
  for (int nAttempt = 0; nAttempt < kAttempts && !bWritten; ++nAttempt) {
    if (bAttach && CopyAttachment(attachment.strFullPath, attachment.strName) != 0) {
      Os().Sleep(kPause);
      continue;
    }
    // One positioned write: the record goes to its offset whole, or the
    // attempt is repeated at the same offset.
    bWritten = Os().WriteAt(m_hInData, m_nInPtr, record, nSize) == nSize;
    if (!bWritten) {
      SetSystemReason(store::DataPath(m_strRootDir, m_strInFileNo), QUORVEL_E_IO);
      // A failed or short write (a full disk) is cut back at once: nothing
      // of it may stay for the next append to land behind.
      Os().Truncate(m_hInData, m_nInPtr);
      Os().Sleep(kPause);
    }
  }
  if (!bWritten) {
    hold.Release("WRITEFILEDATAIN1 RELEASE MUTEX ERROR!\r\n");
    return -1;
  }
  m_nInPtr += nSize;
  m_strInPtr = store::FormatOffset(m_nInPtr);
  hold.Release("WRITEFILEDATAIN2 RELEASE MUTEX ERROR!\r\n");
  return 0;
}

int CFileQueue::CopyAttachment(const std::string& strSource, const std::string& strName) {
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  const std::string strTemp = m_strAttachDir + kCopyInProgress;
  // The source is checked again on the open handle: the file at its path may
  // have been replaced since the check before the lock.
  FileHandle hSource = Os().OpenForReading(strSource);
  if (!IsOpen(hSource)) {
    SetSystemReason("attachment " + strSource, QUORVEL_E_ATTACHMENT);
    return -1;
  }
  // The temporary file is made anew, never through whatever is at its name,
  // and an earlier copy of the attachment stays untouched until the new one
  // is complete.
  FileHandle hTemp = platform::kInvalidFile;
  if (Os().RemoveFile(strTemp)) hTemp = Os().OpenFile(strTemp, Disposition::CreateNew);
  bool bOk = IsOpen(hTemp);
  if (!bOk) SetSystemReason(strTemp, QUORVEL_E_IO);
  std::vector<char> buffer(kCopyChunk);
  while (bOk) {
    const int nRead = Os().ReadFile(hSource, buffer.data(), kCopyChunk);
    if (nRead <= 0) {
      bOk = nRead == 0;
      if (!bOk) SetSystemReason("attachment " + strSource, QUORVEL_E_ATTACHMENT);
      break;
    }
    bOk = Os().WriteFile(hTemp, buffer.data(), nRead) == nRead;
    if (!bOk) SetSystemReason(strTemp, QUORVEL_E_IO);
  }
  // With QUORVEL_SYNC=1 the copy is on the disk before its record is.
  bOk = bOk && SyncToDisk({hTemp}, false) == 0;
  CloseFile(hSource);
  CloseFile(hTemp);
  // The move replaces a link at the name itself, never what it points to.
  if (bOk && Os().MoveReplacing(strTemp, m_strAttachDir + strName) != platform::MoveResult::Ok) {
    SetSystemReason(m_strAttachDir + strName, QUORVEL_E_IO);
    bOk = false;
  }
  if (!bOk) Os().RemoveFile(strTemp);
  // The copy's name is an entry of the Attachment folder, which must be on
  // the disk too before the record that names it is.
  if (bOk && platform::CurrentSettings().sync && !Os().FlushFolder(m_strAttachDir)) return -1;
  return bOk ? 0 : -1;
}

int CFileQueue::ShiftFileIn() {
  // The texts of a failed release go to the console here, as the
  // rollover's own lines do.
  LockHold hold(*this, LockHold::Report::Console);
  if (!hold.Held()) return -1;
  const auto release = [&hold](const char* pszFailure) { hold.Release(pszFailure); };

  CloseFile(m_hInData);
  m_nInFlag = 1;
  m_strInFlag = store::FormatFlag(m_nInFlag);
  ConsoleLine("\r\n队列切换文件时写入的指针位置:" + m_strInPtr + m_strInFlag + "\r\n\r\n");
  if (WriteFilePtr(store::kInSide, m_hInPtr) != 0) {
    release("SHIFTFILEIN RELEASE MUTEX ERROR!\r\n");
    return -1;
  }
  CloseFile(m_hInPtr);

  m_strInFileNo = store::NextFileNo(m_strInFileNo, Os().Today());
  ConsoleLine("队列切换文件时写入的文件号:" + m_strInFileNo + "\r\n");
  if (WriteFileNo(store::kInSide, m_hInNo) != 0) {
    CloseFile(m_hInNo);
    if (OpenFileNo(store::kInSide, m_hInNo, Disposition::OpenAlways) != 0) {
      release("SHIFTFILEIN2 RELEASE MUTEX ERROR!\r\n");
      return -1;
    }
    if (WriteFileNo(store::kInSide, m_hInNo) != 0) {
      release("SHIFTFILEIN3 RELEASE MUTEX ERROR!\r\n");
      return -1;
    }
  }

  m_nInFlag = 0;
  m_nInPtr = 0;
  m_strInFlag = store::FormatFlag(m_nInFlag);
  m_strInPtr = store::FormatOffset(m_nInPtr);
  if (OpenFilePtr(store::kInSide, m_hInPtr, Disposition::CreateAlways) != 0) {
    release("SHIFTFILEIN4 RELEASE MUTEX ERROR!\r\n");
    return -1;
  }
  if (WriteFilePtr(store::kInSide, m_hInPtr) != 0) {
    CloseFile(m_hInPtr);
    release(nullptr);
    return -1;
  }
  // A data file of the new number that exists already is kept, and what it
  // holds is published: appends cut a data file back to its published end,
  // and bytes that no append of this set left must not be cut. One open
  // makes the file or opens the one there, instead of failed attempts at
  // opening a file that is normally not there yet.
  int nResult = OpenFileData(store::kInSide, m_hInData, Disposition::OpenAlways);
  if (nResult == 0) {
    const std::int64_t nEnd = Os().Seek(m_hInData, 0, SeekFrom::End);
    if (nEnd > 0 && store::ToOffset(nEnd, &m_nInPtr)) {
      nResult = WriteFilePtr(store::kInSide, m_hInPtr);
    } else if (nEnd != 0) {
      SetReason(QUORVEL_E_DAMAGED, store::DataPath(m_strRootDir, m_strInFileNo) +
                                       " already exists and cannot be published");
      nResult = -1;
    }
  }
  // With QUORVEL_SYNC=1 the new set's files and their folder entries reach
  // the disk before the rollover counts as done.
  if (nResult == 0) nResult = SyncToDisk({m_hInNo, m_hInPtr, m_hInData}, true);
  release("SHIFTFILEIN6 RELEASE MUTEX ERROR!\r\n");
  return nResult;
}

}  // namespace quorvel

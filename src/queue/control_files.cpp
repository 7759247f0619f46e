// The control-file primitives: every open and close of a store file and
// every read and write of NOIN.DAT, NOOUT.DAT and the pointer files.
//
// Each holds the queue's lock around its own file access through a LockHold
// (a caller that holds it already only goes one level deeper), retries a
// failed call a fixed number of times with short pauses, and reports the
// outcome as a small integer.
#include <algorithm>
#include <cstring>

#include "platform/settings.h"
#include "platform/trace.h"
#include "queue/failure_reason.h"
#include "queue/file_queue.h"
#include "queue/lock_hold.h"
#include "quorvel.h"
#include "store/formats.h"

namespace quorvel {
namespace {

using platform::SeekFrom;

constexpr int kPause = 10;
constexpr int kAttempts = 3;
// A missing file-number file gets four attempts at opening. One that exists
// but cannot be opened gets up to a hundred, a pause apart, about one second
// in all: the lock is held meanwhile, so the other process waits as long.
constexpr int kMissingFileNoAttempts = 4;
constexpr int kExistingFileNoAttempts = 100;

platform::Platform& Os() { return platform::Current(); }

bool IsOpen(FileHandle hFile) { return hFile != platform::kInvalidFile; }

// The classic pacing also pauses after a successful opening of a file-number
// file and after every read of one. Those pauses fall inside the
// cross-process lock, so they hold up the other side as well and only make
// both take turns; by default a primitive pauses after a failed attempt only.
bool ClassicPacing() { return platform::CurrentSettings().pacing == platform::Pacing::Classic; }

// Reads `count` bytes at `offset` from the start of the file.
int ReadAt(FileHandle hFile, std::int64_t offset, char* buffer, int count) {
  return Os().ReadAt(hFile, offset, buffer, count);
}

// How much of a file-number file one read takes in at once. NOIN.DAT holds
// one file number, so its last bytes normally come with this one read at
// offset 0, without asking first for the file's size.
constexpr int kFileNoReadAhead = 64;

// Reads the last `count` bytes of the file. A file shorter than that counts
// as a failed attempt, so nothing is ever taken from a wrong place.
int ReadLast(FileHandle hFile, char* buffer, int count) {
  char ahead[kFileNoReadAhead];
  const int nAhead = Os().ReadAt(hFile, 0, ahead, kFileNoReadAhead);
  if (nAhead < 0) return -1;
  if (nAhead < kFileNoReadAhead) {
    // A read of a file comes back short only at its end: this is all of it.
    if (nAhead < count) return -1;
    std::memcpy(buffer, ahead + nAhead - count, static_cast<std::size_t>(count));
    return count;
  }
  const std::int64_t nEnd = Os().Seek(hFile, 0, SeekFrom::End);
  if (nEnd < count) return -1;
  return Os().ReadAt(hFile, nEnd - count, buffer, count);
}

int WriteAtStart(FileHandle hFile, const std::string& record) {
  return Os().WriteAt(hFile, 0, record.data(), static_cast<int>(record.size()));
}

// Up to three attempts at writing `record` at offset 0, a pause after each
// failed or short one. `*pnError` receives the system's error of the last
// failed attempt.
bool WriteRecord(FileHandle hFile, const std::string& record, long* pnError) {
  for (int nAttempt = 0; nAttempt < kAttempts; ++nAttempt) {
    if (WriteAtStart(hFile, record) == static_cast<int>(record.size())) return true;
    *pnError = Os().LastError();
    Os().Sleep(kPause);
  }
  return false;
}

// The reason for a control file that is there but shorter than its record.
void NoteShortFile(const std::string& strPath, int nRead) {
  if (nRead < 0) {
    SetSystemReason(strPath, QUORVEL_E_IO);
  } else {
    SetReason(QUORVEL_E_DAMAGED, strPath + " is shorter than its record");
  }
}

}  // namespace

void CFileQueue::ReportDamage(const std::string& strText) {
  SetReason(QUORVEL_E_DAMAGED, strText);
  if (std::find(m_reportedDamage.begin(), m_reportedDamage.end(), strText) !=
      m_reportedDamage.end()) {
    return;
  }
  m_reportedDamage.push_back(strText);
  ConsoleLine("quorvel: " + strText + "\n");
}

void CFileQueue::DropMovedFiles(std::initializer_list<KeptSlot> slots) {
  platform::KeptFile files[8];
  FileHandle* phSlots[8];
  int nCount = 0;
  for (const KeptSlot& slot : slots) {
    if (!IsOpen(*slot.phFile) || nCount == 8) continue;
    files[nCount] = platform::KeptFile{*slot.phFile, slot.pstrPath};
    phSlots[nCount++] = slot.phFile;
  }
  if (nCount == 0) return;
  const std::uint32_t nMoved = Os().MovedFiles(files, nCount);
  for (int i = 0; i < nCount; ++i) {
    if ((nMoved & (std::uint32_t{1} << i)) != 0) CloseFile(*phSlots[i]);
  }
}

const CFileQueue::SetPaths& CFileQueue::PathsOf(const std::string& strFileNo,
                                                SetPaths& cache) const {
  if (cache.strFileNo != strFileNo || cache.strRoot != m_strRootDir || cache.strData.empty()) {
    cache.strRoot = m_strRootDir;
    cache.strFileNo = strFileNo;
    cache.strInPtr = store::PtrPath(m_strRootDir, store::kInSide, strFileNo);
    cache.strOutPtr = store::PtrPath(m_strRootDir, store::kOutSide, strFileNo);
    cache.strData = store::DataPath(m_strRootDir, strFileNo);
  }
  return cache;
}

int CFileQueue::CloseFile(FileHandle& hFile) {
  if (IsOpen(hFile)) Os().CloseFile(hFile);
  hFile = platform::kInvalidFile;
  return 0;
}

int CFileQueue::OpenFileNo(int nSide, FileHandle& hFile, Disposition disposition) {
  const std::string strPath = store::FileNoPath(m_strRootDir, nSide);
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  CloseFile(hFile);
  const bool bExisted = Os().PathExists(strPath);
  long nError = 0;
  for (int nAttempt = 1;; ++nAttempt) {
    hFile = Os().OpenFile(strPath, disposition);
    if (!IsOpen(hFile)) nError = Os().LastError();
    if (nAttempt == kMissingFileNoAttempts && !bExisted) break;
    // Every other attempt is followed by a pause, under the classic pacing
    // the successful one too.
    if (!IsOpen(hFile) || ClassicPacing()) Os().Sleep(kPause);
    if (IsOpen(hFile) || nAttempt >= kExistingFileNoAttempts) break;
  }
  hold.Release();
  if (!IsOpen(hFile)) SetSystemReason(strPath, nError, QUORVEL_E_IO);
  return IsOpen(hFile) ? 0 : -1;
}

int CFileQueue::OpenFilePtr(int nSide, FileHandle& hFile, Disposition disposition) {
  const std::string strPath =
      store::PtrPath(m_strRootDir, nSide, nSide == store::kInSide ? m_strInFileNo : m_strOutFileNo);
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  CloseFile(hFile);
  long nError = 0;
  for (int nAttempt = 0; nAttempt < kAttempts; ++nAttempt) {
    hFile = Os().OpenFile(strPath, disposition);
    if (IsOpen(hFile)) break;
    nError = Os().LastError();
    Os().Sleep(kPause);
  }
  hold.Release("OPENFILEPTR2 RELEASE MUTEX ERROR!\r\n");
  if (!IsOpen(hFile)) SetSystemReason(strPath, nError, QUORVEL_E_IO);
  return IsOpen(hFile) ? 0 : -1;
}

int CFileQueue::OpenFileData(int nSide, FileHandle& hFile, Disposition disposition) {
  const std::string strPath =
      store::DataPath(m_strRootDir, nSide == store::kInSide ? m_strInFileNo : m_strOutFileNo);
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  CloseFile(hFile);
  // The reader's remembered end of its set was read for the data file it
  // had open; the file opened now may be another one of the same name (the
  // folder made anew, a copy put in its place).
  if (nSide == store::kOutSide) ForgetOutSetEnd();
  for (int nAttempt = 0; nAttempt < kAttempts && !IsOpen(hFile); ++nAttempt) {
    hFile = Os().OpenFile(strPath, disposition);
  }
  if (!IsOpen(hFile)) {
    SetSystemReason(strPath, QUORVEL_E_IO);
    hold.Release("OPENFILEDATA1 RELEASE MUTEX ERROR!\r\n");
    return -1;
  }
  const std::int32_t nOffset = nSide == store::kInSide ? m_nInPtr : m_nOutPtr;
  if (nOffset != 0 && nOffset != -1) {
    bool bPositioned = false;
    for (int nAttempt = 0; nAttempt < kAttempts && !bPositioned; ++nAttempt) {
      bPositioned = Os().Seek(hFile, nOffset, SeekFrom::Begin) == nOffset;
    }
    if (!bPositioned) {
      SetSystemReason(strPath, QUORVEL_E_IO);
      CloseFile(hFile);
      hold.Release("OPENFILEDATA2 RELEASE MUTEX ERROR!\r\n");
      return -1;
    }
  }
  hold.Release("OPENFILEDATA3 RELEASE MUTEX ERROR!\r\n");
  return 0;
}

int CFileQueue::ReadFileNo(int nSide, FileHandle& hFile) {
  std::string& strFileNo = nSide == store::kInSide ? m_strInFileNo : m_strOutFileNo;
  const int nLength = static_cast<int>(strFileNo.size());
  if (!IsOpen(hFile)) return -1;
  LockHold hold(*this);
  if (!hold.Held()) return -2;
  // The input side takes the last bytes of the file, the output side the
  // first; for a file of exactly one file number they are the same.
  std::string strRead(nLength, '\0');
  int nRead = 0;
  for (int nAttempt = 0; nAttempt < kAttempts; ++nAttempt) {
    nRead = nSide == store::kInSide ? ReadLast(hFile, &strRead[0], nLength)
                                    : ReadAt(hFile, 0, &strRead[0], nLength);
    if (nRead != nLength || ClassicPacing()) Os().Sleep(kPause);
    if (nRead == nLength) break;
  }
  hold.Release("READFILENO1 RELEASE MUTEX ERROR!\r\n");
  if (nRead != nLength) {
    NoteShortFile(store::FileNoPath(m_strRootDir, nSide), nRead);
    return -1;
  }
  // What is not a file number is never taken for one: built into a path it
  // would make files under a name that no listing finds in order (or with
  // a line break in it), and in NOOUT.DAT it would send the reader back to
  // the oldest set. The file is left as it is for its owner or an operator.
  if (!store::IsFileNo(strRead)) {
    ReportDamage(store::FileNoPath(m_strRootDir, nSide) + " is damaged: it reads \"" +
                 store::Printable(strRead) + "\" where a file number of twelve digits belongs" +
                 (nSide == store::kInSide
                      ? "; it is left as it is, and calls on this queue fail until it is repaired"
                      : ""));
    return kDamaged;
  }
  strFileNo = strRead;
  return 0;
}

int CFileQueue::ReadFilePtr(int nSide, FileHandle& hFile) {
  const bool bIn = nSide == store::kInSide;
  std::string& strPtr = bIn ? m_strInPtr : m_strOutPtr;
  std::string& strFlag = bIn ? m_strInFlag : m_strOutFlag;
  const int nPtrLength = static_cast<int>(strPtr.size());
  const int nLength = nPtrLength + static_cast<int>(strFlag.size());
  if (!IsOpen(hFile)) return -1;
  LockHold hold(*this);
  if (!hold.Held()) return -2;
  std::string strRecord(nLength, '\0');
  int nRead = 0;
  for (int nAttempt = 0; nAttempt < kAttempts; ++nAttempt) {
    nRead = ReadAt(hFile, 0, &strRecord[0], nLength);
    if (nRead == nLength) break;
    if (nRead <= 0) Os().Sleep(kPause);
  }
  hold.Release("READFILEPTR1 RELEASE MUTEX ERROR!\r\n");
  if (nRead != nLength) {
    NoteShortFile(store::PtrPath(m_strRootDir, nSide, bIn ? m_strInFileNo : m_strOutFileNo), nRead);
    return -1;
  }
  strPtr = strRecord.substr(0, nPtrLength);
  strFlag = strRecord.substr(nPtrLength);
  // The texts are always ten and two characters long; the padding only
  // keeps the parse within the buffer should they ever not be.
  if (strRecord.size() < static_cast<std::size_t>(store::kPtrRecordLength)) {
    strRecord.resize(store::kPtrRecordLength, '\0');
  }
  const store::PtrRecord record = store::ParsePtrRecord(strRecord.data());
  (bIn ? m_nInPtr : m_nOutPtr) = record.offset;
  (bIn ? m_nInFlag : m_nOutFlag) = record.flag;
  return 0;
}

int CFileQueue::WriteFilePtr(int nSide, FileHandle& hFile) {
  const bool bIn = nSide == store::kInSide;
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  std::string& strPtr = bIn ? m_strInPtr : m_strOutPtr;
  std::string& strFlag = bIn ? m_strInFlag : m_strOutFlag;
  strPtr = store::FormatOffset(bIn ? m_nInPtr : m_nOutPtr);
  strFlag = store::FormatFlag(bIn ? m_nInFlag : m_nOutFlag);
  if (!IsOpen(hFile)) return -1;
  // A text longer than its field would run into the flag, or past the
  // record's twelve bytes: such a record is never written.
  if (strPtr.size() != static_cast<std::size_t>(store::kOffsetLength) ||
      strFlag.size() != static_cast<std::size_t>(store::kFlagLength)) {
    return -1;
  }
  long nError = 0;
  const bool bWritten = WriteRecord(hFile, strPtr + strFlag, &nError);
  hold.Release("WRITEFILEPTR RELEASE MUTEX ERROR!\r\n");
  if (!bWritten) {
    SetSystemReason(store::PtrPath(m_strRootDir, nSide, bIn ? m_strInFileNo : m_strOutFileNo),
                    nError, QUORVEL_E_IO);
  }
  return bWritten ? 0 : -1;
}

int CFileQueue::WriteFileNo(int nSide, FileHandle& hFile) {
  const std::string& strFileNo = nSide == store::kInSide ? m_strInFileNo : m_strOutFileNo;
  if (!IsOpen(hFile)) return -1;
  LockHold hold(*this);
  if (!hold.Held()) return -1;
  long nError = 0;
  const bool bWritten = WriteRecord(hFile, strFileNo, &nError);
  hold.Release("WRITEFILENO RELEASE MUTEX ERROR!\r\n");
  if (!bWritten) SetSystemReason(store::FileNoPath(m_strRootDir, nSide), nError, QUORVEL_E_IO);
  return bWritten ? 0 : -1;
}

}  // namespace quorvel

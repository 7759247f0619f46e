// The producer's side: opening the input side, appending messages and
// moving the writer to a new file set.
#include <cstring>
#include <vector>

#include "platform/trace.h"
#include "queue/file_queue.h"
#include "queue/lock_hold.h"
#include "store/formats.h"

namespace quorvel {
namespace {

using platform::SeekFrom;

constexpr int kPause = 10;
constexpr int kAttempts = 3;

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
  if (*pszAttachFile == '\0') return false;
  if (!Os().FullPathName(pszAttachFile, &pAttachment->strFullPath, &pAttachment->strName)) {
    return false;
  }
  return pAttachment->strFullPath.size() < static_cast<std::size_t>(store::kFullPathBufferSize) &&
         !pAttachment->strName.empty() &&
         pAttachment->strName.size() <= static_cast<std::size_t>(store::kAttachNameLength);
}

}  // namespace

int CFileQueue::InitInQueue() {
  ConsoleLine("\r\n初始化输入队列\r\n");
  ResetInFields();
  if (CreateQueueMutex() != 0) return -1;

  {
    // Finding NOIN.DAT missing and starting the fresh store happen under one
    // hold of the lock: otherwise a producer and a consumer opening an empty
    // directory at the same moment could both start one, and the second
    // would empty the first one's data, messages already stored included.
    LockHold hold(*this);
    if (!hold.Held()) return -1;
    if (OpenFileNo(store::kInSide, m_hInNo, Disposition::OpenExisting) != 0) {
      // An existing store is never replaced by a fresh one: only a missing
      // NOIN.DAT starts a new store.
      return Os().PathExists(store::FileNoPath(m_strRootDir, store::kInSide)) ? -1 : NewInFileSet();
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
      return NewInFileSet();
    }
  }
  if (ReadFileNo(store::kInSide, m_hInNo) != 0) return -1;

  // The pointer record and the data file of the set NOIN.DAT names, each
  // repaired when missing or damaged.
  const auto resume = [this]() -> int {
    if (OpenFilePtr(store::kInSide, m_hInPtr, Disposition::OpenExisting) != 0) {
      if (OpenFilePtr(store::kInSide, m_hInPtr, Disposition::CreateAlways) != 0) return -1;
      if (WriteFilePtr(store::kInSide, m_hInPtr) != 0) return -1;
    }
    if (ReadFilePtr(store::kInSide, m_hInPtr) == -1) {
      m_nInFlag = 0;
      m_nInPtr = 0;
      m_strInFlag = store::FormatFlag(m_nInFlag);
      m_strInPtr = store::FormatOffset(m_nInPtr);
      if (WriteFilePtr(store::kInSide, m_hInPtr) != 0) return -1;
    }

    // An offset of -1 opens without positioning, so it has to be caught as
    // damaged here as well as through a failed open.
    if (OpenFileData(store::kInSide, m_hInData, Disposition::OpenExisting) != 0 || m_nInPtr < 0) {
      const bool bDataExists = Os().PathExists(store::DataPath(m_strRootDir, m_strInFileNo));
      if (m_nInPtr < 0) {
        // A damaged pointer record whose offset cannot be used: the data file,
        // existing or not, is kept and the offset repaired from its physical
        // end, where the next record goes anyway.
        m_nInPtr = 0;
        const Disposition disposition =
            bDataExists ? Disposition::OpenExisting : Disposition::CreateAlways;
        if (OpenFileData(store::kInSide, m_hInData, disposition) != 0) return -1;
        const std::int64_t nEnd = Os().Seek(m_hInData, 0, SeekFrom::End);
        if (nEnd < 0) return -1;
        m_nInPtr = static_cast<std::int32_t>(nEnd);
        if (WriteFilePtr(store::kInSide, m_hInPtr) != 0) return -1;
      } else if (bDataExists) {
        // Existing data is never emptied.
        return -1;
      } else if (OpenFileData(store::kInSide, m_hInData, Disposition::CreateAlways) != 0) {
        return -1;
      }
    }
    return 0;
  };
  if (resume() != 0) return -1;

  int nResult = 0;
  if (m_nInFlag == 1) {
    // The state above was read step by step, each step under its own hold
    // of the lock, so the other side may have moved the writer on in
    // between (its own rollover may be what marked this set finished). The
    // rollover is made under one hold, after NOIN.DAT has been read again:
    // one made from a set that NOIN.DAT no longer names would take NOIN.DAT
    // back to an older set and empty the newer set's pointer file, and the
    // producer would then append behind the reader.
    LockHold hold(*this);
    if (!hold.Held()) {
      nResult = -1;
    } else {
      const std::string strRead = m_strInFileNo;
      if (ReadFileNo(store::kInSide, m_hInNo) == 0 &&
          store::CompareNoCase(m_strInFileNo, strRead) != 0) {
        nResult = resume();
      }
      while (m_nInFlag == 1 && nResult == 0) nResult = ShiftFileIn();
    }
  }
  CloseFile(m_hInPtr);
  CloseFile(m_hInData);
  return nResult;
}

int CFileQueue::NewInFileSet() {
  m_strInFileNo = store::FormatDate(Os().Today());
  m_nInFlag = 0;
  m_nInPtr = 0;
  m_nInSeq = 0;
  m_strInFlag = store::FormatFlag(m_nInFlag);
  m_strInPtr = store::FormatOffset(m_nInPtr);
  m_strInFileNo = store::MakeFileNo(m_strInFileNo, m_nInSeq);
  if (OpenFileNo(store::kInSide, m_hInNo, Disposition::CreateAlways) != 0) return -1;
  if (WriteFileNo(store::kInSide, m_hInNo) != 0) return -1;
  if (OpenFilePtr(store::kInSide, m_hInPtr, Disposition::CreateAlways) != 0) return -1;
  if (WriteFilePtr(store::kInSide, m_hInPtr) != 0) return -1;
  return OpenFileData(store::kInSide, m_hInData, Disposition::CreateAlways);
}

int CFileQueue::Enqueue(const char* pData, int nLen, int nFlag, const char* pszAttachFile) {
  // Arguments that would overflow the record or mislead the reader are
  // refused before anything is touched.
  Attachment attachment;
  if (nLen < 0 || nLen > store::kMaxBody || (pData == nullptr && nLen > 0) ||
      !ResolveAttachment(pszAttachFile, &attachment)) {
    return -1;
  }

  bool bAppendFailed = false;
  const int nResult = [&]() -> int {
    LockHold hold(*this);
    if (!hold.Held()) return -1;
    const auto fail = [this] {
      CloseFile(m_hInPtr);
      return -1;
    };
    // The writer's file set and offset, reread under the lock: another
    // process, or a restart, may have moved them since the last call.
    const auto reread = [this] {
      return ReadFileNo(store::kInSide, m_hInNo) == 0 &&
             OpenFilePtr(store::kInSide, m_hInPtr, Disposition::OpenExisting) == 0 &&
             ReadFilePtr(store::kInSide, m_hInPtr) == 0 &&
             OpenFileData(store::kInSide, m_hInData, Disposition::OpenExisting) == 0;
    };
    if (!reread()) return fail();

    if (m_nInFlag != 0) {
      // The current set is marked finished: read the state once more and
      // append to it all the same, without the size limit.
      if (!reread()) return fail();
    } else {
      if (nLen == 0) {
        const int nShifted = nFlag == 1 ? ShiftFileIn() : 0;
        CloseFile(m_hInPtr);
        return nShifted;
      }
      if (static_cast<std::uint32_t>(m_nInPtr) + static_cast<std::uint32_t>(nLen) +
              static_cast<std::uint32_t>(store::kHeaderLength) >
          store::kDataFileLimit) {
        platform::Trace("队列超过最大文件大小开始切换!!\r\n");
        if (ShiftFileIn() != 0) return fail();
      }
    }

    if (WriteFileDataIn(pData, nLen, pszAttachFile) != 0) {
      bAppendFailed = true;
      return -1;
    }

    // Storing the new end offset is what publishes the record.
    if (WriteFilePtr(store::kInSide, m_hInPtr) != 0) {
      Os().Sleep(kPause);
      if (WriteFilePtr(store::kInSide, m_hInPtr) != 0) return fail();
    }
    CloseFile(m_hInPtr);
    return 0;
  }();

  if (bAppendFailed) {
    // The append failed: start the input side afresh, once this call's hold
    // on the lock has ended. The message is not stored either way.
    Close(0);
    InitInQueue();
    CloseFile(m_hInPtr);
    CloseFile(m_hInData);
  }
  return nResult;
}

int CFileQueue::WriteFileDataIn(const char* pData, int nLen, const char* pszAttachFile) {
  if (!IsOpen(m_hInData)) return -1;

  // The first append of a new day starts a new file set. A failed rollover
  // leaves no data handle, and the write below fails.
  const std::string strToday = store::FormatDate(Os().Today());
  if (store::CompareNoCase(strToday, m_strInFileNo.substr(0, store::kDateLength)) > 0) {
    ShiftFileIn();
  }

  Attachment attachment;
  if (!ResolveAttachment(pszAttachFile, &attachment)) return -1;
  const bool bAttach = pszAttachFile != nullptr;
  const std::string strHeader =
      store::FormatDataHeader(bAttach ? "MA" : "MN", nLen, bAttach ? attachment.strName : "");
  // Exactly the nLen bytes given make the body, whatever they hold.
  std::vector<char> record(strHeader.begin(), strHeader.end());
  if (nLen > 0) record.insert(record.end(), pData, pData + nLen);
  record.push_back('\r');
  record.push_back('\n');
  const int nSize = static_cast<int>(record.size());

  LockHold hold(*this);
  if (!hold.Held()) return -1;
  // The record goes to the physical end of the file, normally the stored
  // offset; a record whose publication never happened stays in front of it.
  m_nInPtr = static_cast<std::int32_t>(Os().Seek(m_hInData, 0, SeekFrom::End));
  platform::Trace("A队列中写入数据的指针位置%ld\r\n", static_cast<long>(m_nInPtr));

  bool bWritten = false;
  for (int nAttempt = 0; nAttempt < kAttempts && !bWritten; ++nAttempt) {
    if (bAttach &&
        !Os().CopyReplacing(attachment.strFullPath, m_strAttachDir + attachment.strName)) {
      Os().Sleep(kPause);
      continue;
    }
    bWritten = m_nInPtr >= 0 && Os().Seek(m_hInData, m_nInPtr, SeekFrom::Begin) == m_nInPtr &&
               Os().WriteFile(m_hInData, record.data(), nSize) == nSize;
    if (!bWritten) Os().Sleep(kPause);
  }
  if (!bWritten) {
    hold.Release("WRITEFILEDATAIN1 RELEASE MUTEX ERROR!\r\n");
    return -1;
  }

  for (int nTry = 0; nTry < kAttempts; ++nTry) {
    const std::int64_t nEnd = Os().Seek(m_hInData, 0, SeekFrom::Current);
    if (nEnd >= 0) {
      m_nInPtr = static_cast<std::int32_t>(nEnd);
      m_strInPtr = store::FormatOffset(m_nInPtr);
      hold.Release("WRITEFILEDATAIN2 RELEASE MUTEX ERROR!\r\n");
      return 0;
    }
    Os().Sleep(kPause);
  }
  hold.Release("WRITEFILEDATAIN2 RELEASE MUTEX ERROR!\r\n");
  return -1;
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
  m_nInSeq = store::SequenceOf(m_strInFileNo);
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
  // A data file of the new number that exists already is kept.
  int nResult = OpenFileData(store::kInSide, m_hInData, Disposition::OpenExisting);
  if (nResult != 0) nResult = OpenFileData(store::kInSide, m_hInData, Disposition::CreateAlways);
  release("SHIFTFILEIN6 RELEASE MUTEX ERROR!\r\n");
  return nResult;
}

}  // namespace quorvel

// The consumer's side: opening the output side, taking messages out and
// moving the reader on to the next file set.
#include <cstring>

#include "platform/trace.h"
#include "queue/file_queue.h"
#include "queue/lock_hold.h"
#include "store/formats.h"

namespace quorvel {
namespace {

using platform::SeekFrom;

// ComparePtr's answer when the writer's state cannot be read.
constexpr int kWriterUnreadable = -9090;
// ReadData's answer at the end of the data file.
constexpr int kEndOfData = -4;
// How many times a short body is read again at the same offset.
constexpr int kShortReadLimit = 3;

platform::Platform& Os() { return platform::Current(); }

bool IsOpen(FileHandle hFile) { return hFile != platform::kInvalidFile; }

}  // namespace

int CFileQueue::InitOutQueue() {
  ResetOutFields();
  if (InitInQueue() != 0) return -1;
  CloseFile(m_hInData);

  bool bHaveReaderState = false;
  bool bResumeNamedSet = false;
  if (OpenFileNo(store::kOutSide, m_hOutNo, Disposition::OpenExisting) != 0) {
    // The reader's stored state is never replaced: only a missing NOOUT.DAT
    // is created afresh.
    if (Os().PathExists(store::FileNoPath(m_strRootDir, store::kOutSide))) return -1;
    OpenFileNo(store::kOutSide, m_hOutNo, Disposition::CreateAlways);
  } else {
    const bool bHaveFileNo = ReadFileNo(store::kOutSide, m_hOutNo) == 0;
    bHaveReaderState = OpenFilePtr(store::kOutSide, m_hOutPtr, Disposition::OpenExisting) == 0;
    // NOOUT.DAT naming a set of the writer's that has no PTROUT file yet is
    // what a reader leaves when it stops while moving on to that set: it
    // records the set in NOOUT.DAT before it starts the set's pointer file.
    // The reader starts there, at the beginning, where the move would have
    // put it. Starting at the oldest set instead would deliver the sets it
    // has consumed once more.
    bResumeNamedSet = !bHaveReaderState && bHaveFileNo &&
                      Os().PathExists(store::PtrPath(m_strRootDir, store::kInSide, m_strOutFileNo));
  }

  if (!bHaveReaderState) {
    if (bResumeNamedSet) {
      // The set NOOUT.DAT names, read above.
    } else if (ListFiles(store::kInPtrPattern, m_fileList) > 0) {
      // A reader without state starts at the oldest file set the writer has.
      m_strOutFileNo = store::FileNoOfListedName(m_fileList.front(), store::kInSide);
    } else {
      if (InitInQueue() != 0) return -1;
      CloseFile(m_hInData);
      CloseFile(m_hInPtr);
      // The writer's own set, which its initialisation has just made sure of.
      m_strOutFileNo = m_strInFileNo;
    }
    m_nOutSeq = store::SequenceOf(m_strOutFileNo);
    WriteFileNo(store::kOutSide, m_hOutNo);
    OpenFilePtr(store::kOutSide, m_hOutPtr, Disposition::CreateAlways);
    WriteFilePtr(store::kOutSide, m_hOutPtr);
  }

  if (ReadFilePtr(store::kOutSide, m_hOutPtr) != 0) WriteFilePtr(store::kOutSide, m_hOutPtr);

  const int nCompare = ComparePtr();
  if (nCompare < 0) return -1;
  if (nCompare == 0 && m_nInFlag == 1 && ShiftFileOut() != 0) return -1;
  return OpenFileData(store::kOutSide, m_hOutData, Disposition::OpenExisting);
}

int CFileQueue::ComparePtr() {
  if (ReadFileNo(store::kInSide, m_hInNo) != 0) return kWriterUnreadable;
  if (OpenFilePtr(store::kInSide, m_hInPtr, Disposition::OpenExisting) != 0) {
    return kWriterUnreadable;
  }
  if (ReadFilePtr(store::kInSide, m_hInPtr) != 0) return kWriterUnreadable;
  platform::Trace("输入指针位置:%s%s||输出指针位置:%s%s\r\n", m_strInFileNo.c_str(),
                  m_strInPtr.c_str(), m_strOutFileNo.c_str(), m_strOutPtr.c_str());
  // Positions compare as text: file numbers are fixed-width digits and
  // offsets are right-aligned in a fixed width.
  const int nFileNo = store::CompareNoCase(m_strInFileNo, m_strOutFileNo);
  CloseFile(m_hInPtr);
  if (nFileNo != 0) return nFileNo;
  return store::CompareNoCase(m_strInPtr, m_strOutPtr);
}

int CFileQueue::Dequeue(char* pBuffer, int* pnLen, int nCommit, char* pszAttachName) {
  if (pBuffer == nullptr || pnLen == nullptr || pszAttachName == nullptr) return -1;

  const int nCompare = ComparePtr();
  if (nCompare == kWriterUnreadable) return -3;
  if (nCompare < 0) return -1;
  if (nCompare == 0) {
    if (m_nInFlag == 1) {
      platform::Trace("本文件内输入数据已经写完，表示该文件已经传输完成\r\n");
      return ShiftFileOut() != 0 ? -1 : -3;
    }
    platform::Trace("入出指针相同，并且输入还没有完，表示没有新数据\r\n");
    return -3;
  }

  const int nRead = ReadData(pBuffer, pnLen, pszAttachName);
  if (nRead == -1) return -1;
  if (nRead == kEndOfData) {
    platform::Trace("文件已经输出完，开始切换到另外一个\r\n");
    return ShiftFileOut() != 0 ? -1 : -3;
  }
  if (nCommit == 0) return 0;

  // Consuming the message: the offset behind it becomes the reader's stored
  // position.
  const std::int64_t nNext = Os().Seek(m_hOutData, 0, SeekFrom::Current);
  if (nNext < 0) return -1;
  const std::int32_t nOld = m_nOutPtr;
  m_nOutPtr = static_cast<std::int32_t>(nNext);
  platform::Trace("输出指针%ld\r\n", static_cast<long>(m_nOutPtr));
  if (WriteFilePtr(store::kOutSide, m_hOutPtr) == 0) return 0;
  m_nOutPtr = nOld;
  m_strOutPtr = store::FormatOffset(m_nOutPtr);
  return -1;
}

int CFileQueue::ReadData(char* pBuffer, int* pnLen, char* pszAttachName) {
  if (!IsOpen(m_hOutData)) return -1;
  *pnLen = 0;
  if (Os().Seek(m_hOutData, 0, SeekFrom::End) == m_nOutPtr) return kEndOfData;

  char header[store::kHeaderLength];
  unsigned char trailer[store::kTrailerLength] = {0, 0};
  int nCount = 1;
  int nShortReads = 0;
  // A record is accepted where a type, a length, a body of that length and
  // a trailer line up; anything else is passed over one byte at a time. A
  // short body is read again at the same offset while the counter allows.
  bool bCheck = true;
  for (;;) {
    bool bAdvance = true;
    if (bCheck) {
      if (nCount == *pnLen) {
        if (store::IsTrailer(trailer[0], trailer[1])) return 0;
      } else if (nShortReads++ < kShortReadLimit) {
        bAdvance = false;
      }
    }
    if (bAdvance) ++m_nOutPtr;
    bCheck = false;

    std::memset(header, 0, sizeof header);
    if (m_nOutPtr < 0) return kEndOfData;
    // A seek or read that fails is not the end of the data, nor damage: the
    // record is still there. The call fails without consuming anything, and
    // the next one reads the same offset again, instead of passing over the
    // record or moving the reader on to the next file set.
    if (Os().Seek(m_hOutData, m_nOutPtr, SeekFrom::Begin) != m_nOutPtr) return -1;
    nCount = Os().ReadFile(m_hOutData, header, store::kHeaderLength);
    if (nCount < 0) return -1;
    if (nCount == 0) return kEndOfData;
    if (!store::IsRecordType(header)) continue;

    if (store::HasAttachment(header)) {
      const char* pName = header + store::kTypeLength + store::kLengthFieldLength;
      std::memset(pszAttachName, 0, store::kAttachNameLength + 1);
      for (int i = 0; i < store::kAttachNameLength && pName[i] != '\0'; ++i) {
        pszAttachName[i] = pName[i];
      }
    } else {
      pszAttachName[0] = '\0';
    }

    *pnLen = store::ParseDecimal(header + store::kTypeLength, store::kLengthFieldLength);
    if (*pnLen > store::kMaxReadBody || *pnLen < 0) continue;

    nCount = Os().ReadFile(m_hOutData, pBuffer, *pnLen);
    if (nCount < 0) return -1;
    std::memset(trailer, 0, sizeof trailer);
    if (Os().ReadFile(m_hOutData, trailer, store::kTrailerLength) < 0) return -1;
    bCheck = true;
  }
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

  m_strOutFileNo = strNext;
  m_nOutSeq = store::SequenceOf(m_strOutFileNo);
  if (WriteFileNo(store::kOutSide, m_hOutNo) != 0) {
    CloseFile(m_hOutNo);
    if (OpenFileNo(store::kOutSide, m_hOutNo, Disposition::OpenAlways) != 0) {
      hold.Release("SHIFTFILEOUT3 RELEASE MUTEX ERROR!\r\n");
      return -1;
    }
    if (WriteFileNo(store::kOutSide, m_hOutNo) != 0) {
      hold.Release("SHIFTFILEOUT4 RELEASE MUTEX ERROR!\r\n");
      return -1;
    }
  }

  m_nOutFlag = 0;
  m_nOutPtr = 0;
  m_strOutFlag = store::FormatFlag(m_nOutFlag);
  m_strOutPtr = store::FormatOffset(m_nOutPtr);
  if (OpenFilePtr(store::kOutSide, m_hOutPtr, Disposition::CreateAlways) != 0) {
    hold.Release("SHIFTFILEOUT5 RELEASE MUTEX ERROR!\r\n");
    return -1;
  }
  if (WriteFilePtr(store::kOutSide, m_hOutPtr) != 0) {
    hold.Release("SHIFTFILEOUT6 RELEASE MUTEX ERROR!\r\n");
    return -1;
  }
  const int nResult = OpenFileData(store::kOutSide, m_hOutData, Disposition::OpenExisting);
  hold.Release("SHIFTFILEOUT7 RELEASE MUTEX ERROR!\r\n");
  return nResult;
}

std::string CFileQueue::GetNexOutFilePtr() {
  ListFiles(store::kInPtrPattern, m_fileList);
  // The first set after the reader's own in name order, which is the order
  // of creation; the reader's own when none follows. A reader whose own set
  // is no longer listed takes the first set after it too, never a later
  // one: passing over a set would leave its messages unread for good.
  std::string strNext = m_strOutFileNo;
  for (const std::string& strName : m_fileList) {
    const std::string strFileNo = store::FileNoOfListedName(strName, store::kInSide);
    if (store::CompareNoCase(strFileNo, m_strOutFileNo) > 0) {
      strNext = strFileNo;
      break;
    }
  }
  platform::Trace("GetNexOutFilePtr中当前文件号:%s\r\n下一个文件号:%s\r\n", m_strOutFileNo.c_str(),
                  strNext.c_str());
  return strNext;
}

}  // namespace quorvel

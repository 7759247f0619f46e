// Construction of an endpoint, and the opening and closing of a side.
#include <system_error>

#include "platform/module.h"
#include "platform/settings.h"
#include "platform/trace.h"
#include "queue/failure_reason.h"
#include "queue/file_queue.h"
#include "queue/lock_hold.h"
#include "quorvel.h"
#include "store/formats.h"
#include "worker/queue_worker.h"

namespace quorvel {

CFileQueue::CFileQueue() {
  ResetInFields();
  ResetOutFields();
}

CFileQueue::~CFileQueue() {
  m_bClosed = 1;
  if (platform::ProcessIsEnding()) {
    // The system has already stopped the worker's thread, wherever it was:
    // stopping or joining it now could wait for ever. Its object is left as
    // it is, since even destroying it would wait for the thread.
    static_cast<void>(m_pWorker.release());
    return;
  }
  // A worker that still runs (the output side was never closed) must not
  // outlive the object it reads.
  StopWorker();
}

void CFileQueue::ResetInFields() {
  CloseFile(m_hInNo);
  CloseFile(m_hInPtr);
  CloseFile(m_hInData);
  m_strInFileNo = store::PlaceholderFileNo(0);
  m_nInPtr = 0;
  m_strInPtr = store::FormatOffset(m_nInPtr);
  m_nInFlag = 0;
  m_strInFlag = store::FormatFlag(m_nInFlag);
}

void CFileQueue::ResetOutFields() {
  CloseFile(m_hOutNo);
  CloseFile(m_hOutPtr);
  CloseFile(m_hOutData);
  m_strOutFileNo = store::PlaceholderFileNo(0);
  m_nOutPtr = 0;
  m_strOutPtr = store::FormatOffset(m_nOutPtr);
  m_nOutFlag = 0;
  m_strOutFlag = store::FormatFlag(m_nOutFlag);
  // What the reader remembered about the sets of an earlier opening belongs
  // to that opening: another queue, or the same path made anew, may hold
  // sets of the same numbers with other ends.
  m_nOutNext = 0;
  ForgetOutSetEnd();
  m_reportedDamage.clear();
}

int CFileQueue::Open(std::string strQueueDir, int nType) {
  // Opening a side that is already open starts it afresh: the earlier
  // handles are closed and its worker stopped, never overwritten or doubled.
  Close(nType);

  m_strRootDir = strQueueDir;
  m_reportedDamage.clear();
  m_strArchiveDir = store::ArchiveDir(m_strRootDir);
  m_strAttachDir = store::AttachmentDir(m_strRootDir);
  if (CheckQueueFolders() != 0) return -1;
  // A side that did not open keeps nothing open: not the lock's handle, not
  // NOIN.DAT or NOOUT.DAT (whose open handles would keep the archiver and
  // any other program from moving or removing them) and no other consumer
  // out.
  const int nResult = nType == 0 ? InitInQueue() : InitOutQueue();
  if (nResult != 0) {
    KeepReason keep;
    Close(nType);
    return nResult;
  }
  if (nType == 0) return 0;

  m_bClosed = 0;
  platform::KeepLibraryLoaded();
  m_pWorker = std::make_unique<CQueueWorker>(this);
  try {
    m_pWorker->Start();
  } catch (const std::system_error& error) {
    SetReason(QUORVEL_E_INTERNAL,
              std::string("the archive thread could not be started: ") + error.what());
    m_pWorker.reset();
    Close(nType);
    return -1;
  }
  return 0;
}

int CFileQueue::CheckQueueFolders() {
  platform::Platform& os = platform::Current();
  std::string strProblem;
  if (!os.FolderExists(m_strRootDir)) {
    strProblem = "the queue directory " + m_strRootDir + " does not exist or is not a directory";
  } else if (!os.FolderExists(m_strAttachDir)) {
    strProblem = "the queue directory " + m_strRootDir + " has no Attachment folder (" +
                 m_strAttachDir + ")";
  } else if (!os.FolderExists(m_strArchiveDir)) {
    strProblem =
        "the queue directory " + m_strRootDir + " has no Archive folder (" + m_strArchiveDir + ")";
  } else {
    return 0;
  }
  // The folders are joined to the text as given, so a directory passed
  // without its separator looks for them beside itself.
  if (m_strRootDir.empty() || m_strRootDir.back() != platform::PathSeparator()) {
    strProblem += std::string("; the directory must end with '") + platform::PathSeparator() + "'";
  }
  ConsoleLine("quorvel: " + strProblem + "; the queue is not opened\n");
  SetReason(QUORVEL_E_DIRECTORY, strProblem);
  return -1;
}

void CFileQueue::CloseSideFiles(int nType) {
  if (nType == 0) {
    CloseFile(m_hInData);
    CloseFile(m_hInPtr);
    CloseFile(m_hInNo);
    return;
  }
  CloseFile(m_hOutData);
  CloseFile(m_hOutPtr);
  CloseFile(m_hOutNo);
  CloseFile(m_hOutLock);
  // The output side's opening also opened the writer's files on this
  // object; they are its own too.
  CloseFile(m_hInData);
  CloseFile(m_hInPtr);
  CloseFile(m_hInNo);
}

int CFileQueue::Close(int nType) {
  m_bFollowPending = false;
  CloseSideFiles(nType);
  if (m_hMutex != platform::kNoLock) {
    platform::Platform& os = platform::Current();
    // The closing thread normally does not hold the lock, so this release
    // usually fails; it matters only when a hold was left behind.
    if (!os.ReleaseLock(m_hMutex)) {
      platform::Trace("Error Code=%ld", os.LastError());
      platform::Trace("CLOSE MUTEX ERROR!\r\n");
    }
    os.CloseLock(m_hMutex);
    m_hMutex = platform::kNoLock;
  }
  m_bClosed = 1;
  if (nType == 1) StopWorker();
  return 0;
}

int CFileQueue::LockOutSide() {
  if (m_hOutLock != platform::kInvalidFile) return 0;
  platform::Platform& os = platform::Current();
  const std::string strPath = store::FileNoPath(m_strRootDir, store::kInSide);
  m_hOutLock = os.OpenFile(strPath, Disposition::OpenExisting);
  if (m_hOutLock == platform::kInvalidFile) {
    SetSystemReason(strPath, QUORVEL_E_IO);
    return -1;
  }
  // One consumer at a time: two readers of one store would each deliver
  // every message. The range lies far beyond the file's twelve bytes, so
  // the producers' reads and writes and the tool's inspection never meet
  // it; the system drops it when the handle closes or the process dies.
  if (!os.TryLockRange(m_hOutLock, store::kConsumerLockOffset, 1)) {
    SetReason(QUORVEL_E_CONSUMER, "the output side is held by another consumer");
    CloseFile(m_hOutLock);
    return -1;
  }
  return 0;
}

int CFileQueue::SyncToDisk(std::initializer_list<FileHandle> files, bool bFolder) {
  if (!platform::CurrentSettings().sync) return 0;
  platform::Platform& os = platform::Current();
  for (FileHandle hFile : files) {
    if (hFile != platform::kInvalidFile && !os.FlushFile(hFile)) {
      SetSystemReason("a store file in " + m_strRootDir + " could not reach the disk",
                      QUORVEL_E_IO);
      return -1;
    }
  }
  if (bFolder && !os.FlushFolder(m_strRootDir)) {
    SetSystemReason(m_strRootDir + " could not reach the disk", QUORVEL_E_IO);
    return -1;
  }
  return 0;
}

void CFileQueue::StopWorker() {
  if (m_pWorker) {
    m_pWorker->Stop();
    m_pWorker.reset();
  }
}

}  // namespace quorvel

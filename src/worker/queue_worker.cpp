#include "worker/queue_worker.h"

#include <algorithm>

#include "platform/settings.h"
#include "platform/trace.h"
#include "queue/file_queue.h"
#include "store/formats.h"

namespace quorvel {
namespace {

constexpr int kPassPause = 1000;
constexpr int kMoveAttempts = 3;

}  // namespace

CQueueWorker::CQueueWorker(CFileQueue* pQueue) : m_pQueue(pQueue) {}

CQueueWorker::~CQueueWorker() { Stop(); }

void CQueueWorker::Start() {
  m_stop.Reset();
  m_thread = std::thread([this] {
    // An exception that left the thread would end the host process.
    try {
      Run();
    } catch (...) {
    }
  });
}

void CQueueWorker::Stop() {
  m_stop.Raise();
  if (m_thread.joinable()) m_thread.join();
}

int CQueueWorker::Run() {
  for (;;) {
    // A pass cut short by an exception (memory running out, say) is given
    // up like a pass whose moves failed: the sets come up again on the next.
    try {
      ArchivePass();
    } catch (...) {
    }
    if (!Pause(kPassPause)) return 0;
    if (m_pQueue->m_bClosed.load() != 0) return 0;
  }
}

void CQueueWorker::ArchivePass() {
  m_pQueue->ListFiles(store::kOutPtrPattern, m_fileList);
  // A name whose number is not twelve digits is no set of the reader's. Left
  // in, one that sorts after the reader's set would make that set look left
  // behind, and it would be archived under the reader.
  m_fileList.erase(
      std::remove_if(m_fileList.begin(), m_fileList.end(),
                     [](const std::string& strName) {
                       return !store::IsFileNo(store::FileNoOfListedName(strName, store::kOutSide));
                     }),
      m_fileList.end());
  const int nCount = static_cast<int>(m_fileList.size());
  // Every set but the last, the reader's current one.
  for (int i = 0; i + 1 < nCount; ++i) {
    const std::string strFileNo = store::FileNoOfListedName(m_fileList[i], store::kOutSide);
    platform::Trace("归档批号为%s的文件\r\n", strFileNo.c_str());
    if (ArchiveFileSet(strFileNo) != 0) {
      platform::Trace("归档批号%s的文件出错\r\n", strFileNo.c_str());
    }
  }
}

int CQueueWorker::ArchiveFileSet(const std::string& strFileNo) {
  const std::string& strRoot = m_pQueue->m_strRootDir;
  const std::string& strArchive = m_pQueue->m_strArchiveDir;
  struct Move {
    std::string strFrom;
    std::string strTo;
    const char* pszFailure;
  };
  // PTROUT goes last: while an earlier file of the set cannot be moved, the
  // set keeps its PTROUT file and comes up again on the next pass.
  const Move moves[] = {
      {store::PtrPath(strRoot, store::kInSide, strFileNo),
       store::ArchivedPtrInPath(strArchive, strFileNo), "移动PTRIN文件时出错:%ld"},
      {store::DataPath(strRoot, strFileNo), store::ArchivedDataPath(strArchive, strFileNo),
       "移动DATA文件时出错:%ld"},
      {store::PtrPath(strRoot, store::kOutSide, strFileNo),
       store::ArchivedPtrOutPath(strArchive, strFileNo), "移动PTROUT文件时出错:%ld"},
  };
  platform::Platform& os = platform::Current();
  for (const Move& move : moves) {
    platform::MoveResult result = platform::MoveResult::Failed;
    for (int nAttempt = 0; nAttempt < kMoveAttempts; ++nAttempt) {
      result = os.MoveReplacing(move.strFrom, move.strTo);
      if (result == platform::MoveResult::Ok) break;
    }
    if (result == platform::MoveResult::NotFound) continue;  // already gone
    if (result != platform::MoveResult::Ok) {
      platform::Trace(move.pszFailure, os.LastError());
      return -1;
    }
    // With QUORVEL_SYNC=1 each move reaches the disk before the next one
    // starts, so that after a power loss the set's PTROUT file is still in
    // the queue folder while any earlier file of the set is, and the set
    // comes up again. By default nothing is flushed: the folder flushes cost
    // the producer more than the moves themselves (each one makes the file
    // system write out what the producer has just written), and the default
    // promises nothing about a power loss.
    if (platform::CurrentSettings().sync &&
        (!os.FlushFolder(strArchive) || !os.FlushFolder(strRoot))) {
      return -1;
    }
  }
  return 0;
}

bool CQueueWorker::Pause(int nMilliseconds) {
  return platform::Current().PauseUnlessStopped(m_stop, nMilliseconds);
}

}  // namespace quorvel

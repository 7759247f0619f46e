// CQueueWorker: the archive thread of an open output side.
//
// Once a second it moves every file set that the reader has left, all three
// files of it, into the Archive folder under .ARC names. A file set has been
// left when its PTROUT file is not the last one in name order: the reader
// creates PTROUT files only moving forward, so the last one is its current
// set. The worker takes no lock; a file that some process holds open cannot
// be moved, and its set simply comes up again on the next pass.
#ifndef QUORVEL_WORKER_QUEUE_WORKER_H_
#define QUORVEL_WORKER_QUEUE_WORKER_H_

#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace quorvel {

class CFileQueue;

class CQueueWorker {
 public:
  explicit CQueueWorker(CFileQueue* pQueue);
  // Stops and joins the thread if it still runs.
  ~CQueueWorker();
  CQueueWorker(const CQueueWorker&) = delete;
  CQueueWorker& operator=(const CQueueWorker&) = delete;

  // Starts the thread; throws std::system_error when it cannot be created.
  void Start();
  // Cuts the current pause short and waits until the thread has ended. The
  // pass in progress, if any, is completed first.
  void Stop();

  // The thread's loop: a pass, a pause of one second, until the endpoint's
  // m_bClosed is set or Stop is called. Returns the thread's exit code, 0.
  int Run();
  // One pass: archives every file set but the newest by PTROUT name.
  void ArchivePass();
  // Moves PTRIN, DATA and PTROUT of one file set, in that order, three
  // attempts each; a file already gone counts as moved. 0 when all three
  // are in the Archive folder or absent, -1 when a move failed (the files
  // after it are not tried).
  int ArchiveFileSet(const std::string& strFileNo);

  CFileQueue* m_pQueue;

 private:
  // Waits up to `nMilliseconds`; false when Stop cut the wait short. The
  // pause goes through the platform, so that tests can count the passes
  // instead of waiting a second for each.
  bool Pause(int nMilliseconds);

  std::vector<std::string> m_fileList;
  std::thread m_thread;
  platform::StopSignal m_stop;
};

}  // namespace quorvel

#endif  // QUORVEL_WORKER_QUEUE_WORKER_H_

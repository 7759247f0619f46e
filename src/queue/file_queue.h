// CFileQueue: one side of a queue, as the process sees it.
//
// One object holds everything a side needs in memory: the queue directory's
// paths, the handles of the side's open store files, the text and numeric
// forms of the file numbers, offsets and flags that the store files hold, the
// handle of the cross-process lock and, on the consumer's side, the archive
// worker. The library has two of them for its whole life, theInQueue (the
// producer's side) and theOutQueue (the consumer's side).
//
// Every operation rereads the state it depends on from the store under the
// lock, so the two sides may live in different processes. The fields are not
// guarded here: the exported functions let one call at a time into each
// endpoint, under that side's mutex (api/endpoints.h).
//
// The routines are spread over files by subject:
//   queue/lifecycle.cpp       construction, Open, Close
//   queue/producer.cpp        InitInQueue, NewInFileSet, Enqueue, WriteFileDataIn, ShiftFileIn,
//                             CopyAttachment, and the steps of InitInQueue and Enqueue
//   queue/consumer.cpp        InitOutQueue, ComparePtr, Dequeue, ReadData, ShiftFileOut,
//                             GetNexOutFilePtr, the steps of InitOutQueue and Dequeue, and
//                             the reader's pointer and spare files
//   queue/queue_lock.cpp      WaitQueueMutex and the lock's creation
//   queue/lock_hold.cpp       LockHold, the scoped hold of the lock, and ConsoleLine
//   queue/control_files.cpp   CloseFile, OpenFileNo, OpenFilePtr, OpenFileData, ReadFileNo,
//                             ReadFilePtr, WriteFilePtr, WriteFileNo
//   queue/listing.cpp         ListFiles, SortFileList
//   queue/read_ahead.cpp      ReadAhead (a friend), the queue id
//   queue/failure_reason.cpp  the reason for a call's failure, per thread
#ifndef QUORVEL_QUEUE_FILE_QUEUE_H_
#define QUORVEL_QUEUE_FILE_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quorvel {

class CQueueWorker;

using platform::Disposition;
using platform::FileHandle;
using platform::LockHandle;

class CFileQueue {
 public:
  CFileQueue();
  virtual ~CFileQueue();
  CFileQueue(const CFileQueue&) = delete;
  CFileQueue& operator=(const CFileQueue&) = delete;

  // Lifecycle (queue/lifecycle.cpp).
  int Open(std::string strQueueDir, int nType);
  int Close(int nType);

  // Producer side (queue/producer.cpp).
  int InitInQueue();
  int NewInFileSet();
  int Enqueue(const char* pData, int nLen, int nFlag, const char* pszAttachFile);
  int WriteFileDataIn(const char* pData, int nLen, const char* pszAttachFile);
  int ShiftFileIn();
  // Copies the attachment at `strSource` into the Attachment folder as
  // `strName`, through a temporary file that replaces an earlier copy of the
  // name only once it is whole; 0 or -1. The caller holds the lock.
  int CopyAttachment(const std::string& strSource, const std::string& strName);

  // Consumer side (queue/consumer.cpp).
  int InitOutQueue();
  int ComparePtr();
  int Dequeue(char* pBuffer, int* pnLen, int nCommit, char* pszAttachName);
  int ReadData(char* pBuffer, int* pnLen, char* pszAttachName);
  int ShiftFileOut();
  std::string GetNexOutFilePtr();

  // The lock (queue/queue_lock.cpp). Routines hold it only through a
  // LockHold (queue/lock_hold.h), which calls WaitQueueMutex for a thread's
  // outermost take. CreateQueueMutex is the creation sequence of the input
  // side's initialisation: the security descriptor, the lock named after the
  // root, one release, the descriptor freed.
  int WaitQueueMutex(LockHandle hMutex);
  int CreateQueueMutex();
  // Called at the start of each Enqueue (nType 0) and Dequeue (1): when the
  // directory text now leads to another folder than the one the side was
  // opened in, the side is opened afresh there, its lock and kept files
  // included, so that the call acts on the files now at the path. -1 when
  // that fails or the lock cannot be used (the reason is on the console).
  int FollowQueuePath(int nType);
  // Set while a side that FollowQueuePath closed to open it at the new
  // folder could not be opened there yet; Close clears it.
  bool m_bFollowPending = false;

  // Control-file primitives (queue/control_files.cpp). `nSide` is 0 for the
  // input side's files, 1 for the output side's; `hFile` is the handle field
  // that matches the side and the kind of file. ReadFileNo answers kDamaged
  // when the file holds twelve bytes that are not a file number.
  static constexpr int kDamaged = -5;
  int CloseFile(FileHandle& hFile);
  int OpenFileNo(int nSide, FileHandle& hFile, Disposition disposition);
  int OpenFilePtr(int nSide, FileHandle& hFile, Disposition disposition);
  int OpenFileData(int nSide, FileHandle& hFile, Disposition disposition);
  int ReadFileNo(int nSide, FileHandle& hFile);
  int ReadFilePtr(int nSide, FileHandle& hFile);
  int WriteFilePtr(int nSide, FileHandle& hFile);
  int WriteFileNo(int nSide, FileHandle& hFile);

  // Kept files (queue/control_files.cpp). The writer's PTRIN and DATA and
  // the reader's PTROUT and DATA stay open from call to call while the file
  // number names the same set. Before they are used again, this closes each
  // slot whose file its path no longer names (the set has changed, or the
  // file was deleted, moved or replaced meanwhile), so that the caller opens
  // the file afresh or fails as it would without a kept handle.
  struct KeptSlot {
    FileHandle* phFile;
    const std::string* pstrPath;
  };
  void DropMovedFiles(std::initializer_list<KeptSlot> slots);

  // The paths of one file set's files. The kept-file check names them on
  // every call, so they are made again only when the file number (or the
  // queue directory) changes, not joined anew each time.
  struct SetPaths {
    std::string strRoot;
    std::string strFileNo;
    std::string strInPtr;
    std::string strOutPtr;
    std::string strData;
  };
  const SetPaths& PathsOf(const std::string& strFileNo, SetPaths& cache) const;

  // Directory listing (queue/listing.cpp).
  int ListFiles(std::string strPattern, std::vector<std::string>& fileList);
  static void SortFileList(std::vector<std::string>& fileList);

  // Read by the archive worker from its own thread.
  std::atomic<int> m_bClosed{0};
  std::unique_ptr<CQueueWorker> m_pWorker;
  std::vector<std::string> m_fileList;
  FileHandle m_hOutData = platform::kInvalidFile;
  FileHandle m_hInData = platform::kInvalidFile;
  FileHandle m_hOutPtr = platform::kInvalidFile;
  FileHandle m_hInPtr = platform::kInvalidFile;
  FileHandle m_hOutNo = platform::kInvalidFile;
  FileHandle m_hInNo = platform::kInvalidFile;
  std::string m_strInFileNo;
  std::string m_strInPtr;
  std::int32_t m_nInPtr = 0;
  std::string m_strInFlag;
  int m_nInFlag = 0;
  std::string m_strOutFileNo;
  std::string m_strOutPtr;
  std::int32_t m_nOutPtr = 0;
  // The offset behind the record that ReadData delivered last.
  std::int32_t m_nOutNext = 0;
  std::string m_strOutFlag;
  int m_nOutFlag = 0;
  std::string m_strAttachDir;
  std::string m_strArchiveDir;
  std::string m_strRootDir;
  LockHandle m_hMutex = platform::kNoLock;
  // Held open with an exclusive range lock while the output side is open
  // (on the writer's NOIN.DAT, far beyond its bytes), so that a second
  // consumer, in this process or another, is refused.
  FileHandle m_hOutLock = platform::kInvalidFile;
  // The published end of the reader's current set, and the set it belongs
  // to once it is final (the writer has left the set). It is remembered for
  // the data file the reader has open, never for a name alone: every opening
  // of the reader's data file, and every opening of the side, forgets it.
  std::int64_t m_nOutEnd = 0;
  std::string m_strOutEndFileNo;
  // True once making the spare pointer file failed; a commit tries again.
  bool m_bSpareMissing = false;
  // The damage reported on the console since the side was opened.
  std::vector<std::string> m_reportedDamage;
  void ForgetOutSetEnd() {
    m_nOutEnd = 0;
    m_strOutEndFileNo.clear();
    m_bOutBehindWriter = false;
  }
  // Set while the reader knows that the writer's published end in the
  // reader's own set (m_nOutEnd, as the last full look read it) lies beyond
  // the reader's offset. Records before a published end are complete and
  // never change, so a Dequeue takes them without reading the writer's
  // files again, and without the lock until its commit.
  bool m_bOutBehindWriter = false;
  // The paths of the writer's and of the reader's current sets.
  SetPaths m_inPaths;
  SetPaths m_outPaths;
  // Where the producer assembles a record: kept from call to call, so that
  // an append allocates nothing once the first one has sized it.
  std::vector<char> m_recordBuffer;

 private:
  // The read-ahead (queue/read_ahead.cpp) looks beyond the head with the
  // consumer's own routines.
  friend class ReadAhead;

  // The input side's opening, InitInQueue, in its steps (queue/producer.cpp).
  // OpenOrStartInStore opens NOIN.DAT, or starts the fresh store where
  // there is none (*pbStartedFresh set; the opening is then complete).
  // CompleteStoppedRollover finishes, under one hold of the lock, the
  // rollover of a set found marked finished, from the set NOIN.DAT names
  // then; 0 when the set was not marked.
  int OpenOrStartInStore(bool* pbStartedFresh);
  int CompleteStoppedRollover();
  // The writer's files reread: NOIN.DAT, then the set it names
  // (queue/producer.cpp). The caller holds the lock.
  int ResumeInFiles();
  // The pointer record and the data file of the set m_strInFileNo names,
  // looked at and, when missing or damaged, repaired under one hold of the
  // lock; the kept handles are used while they still name the set's files.
  // Enqueue comes here through ResumeInFiles, the opening directly.
  int ResumeInSetFiles();
  // Enqueue's steps (queue/producer.cpp): the append under its hold of the
  // lock, the input side opened afresh after an append that failed, and,
  // once the message is published, the check that the path still leads to
  // the folder it went into, with the wake-up of waiting consumers.
  int AppendUnderLock(const char* pData, int nLen, int nFlag, const char* pszAttachFile,
                      bool* pbAppendFailed);
  // The record of `nLen` body bytes that WriteFileDataIn has just written
  // made to last and published, or cut off again; 0 or -1. The caller
  // holds the lock.
  int PublishAppendedRecord(int nLen);
  void RestartInSideAfterFailedAppend();
  int ConfirmAndWakeConsumers();
  // Starts the current set's pointer record afresh: the offset at the data
  // file's physical end (the file created when missing), the flag in memory.
  int RepairInPtr();
  // Cuts the current set's data file back to its published end, under one
  // hold of the lock, unless the writer has left the set.
  int CutInDataToPublishedEnd();
  // The reader's files reopened after a failed rollover or a failed reopen
  // left them closed (queue/consumer.cpp).
  int ResumeOutFiles();
  // The output side's opening, InitOutQueue, in its steps
  // (queue/consumer.cpp): the writer's side opened as the reader needs it,
  // a second consumer refused; the reader's stored state opened, telling
  // whether it has a pointer file and whether NOOUT.DAT names a set it was
  // moving on to; a reader without state started at that set, the oldest
  // set or the writer's; and the reader placed at its position, moving on
  // when its set is done.
  int OpenWriterSideForReader();
  int OpenReaderState(bool* pbHaveReaderState, bool* pbResumeNamedSet);
  int StartReaderState(bool bResumeNamedSet);
  int PlaceReaderAtOpening();
  // The end of what the reader may read in its current set: the writer's
  // published end of that set (m_nOutEnd).
  int ReadOutSetEnd();
  // Writes a console line about a damaged store file, once for each text
  // while the side is open, so that a caller that retries is not flooded.
  void ReportDamage(const std::string& strText);
  // NOOUT.DAT found damaged at the opening: the reader's set is put back
  // where its files prove it (see queue/consumer.cpp); -1 when they do not.
  int RepairOutFileNo();
  // The oldest of the writer's sets in the folder, or "" when there is none.
  std::string OldestInFileNo();
  // Refuses, with a console line and the reason, a queue directory that is
  // not a folder or lacks its Attachment or Archive folder: an archiver with
  // nowhere to move consumed sets, or a producer with nowhere to copy an
  // attachment, would fail at every turn. The library creates neither.
  int CheckQueueFolders();
  // Gives the file at `strPath` the twelve bytes `strRecord` in one step:
  // the spare pointer file takes them and is moved to the name, so no file
  // is ever left empty for want of room, and a spare made earlier needs no
  // room at all. The file at the name must not be open here. 0 or -1.
  int PutOutFileWhole(const std::string& strPath, const std::string& strRecord);
  // Makes the spare pointer file when it is missing; it is only a reserve,
  // so failing to make it (a full disk) is no failure of the caller.
  void MakeSparePtr();
  // The input side's part: while the reader has no files yet, both spares
  // are made (see store/formats.h), so that a consumer that first opens on a
  // disk the producer has filled still opens and drains it.
  void MakeReaderSpares();
  // Makes one spare at `strSpare` unless one is there; true when one is.
  bool MakeSpare(const std::string& strSpare);
  // The reader's pointer record (m_nOutPtr, m_nOutFlag) written into its
  // PTROUT file, and its file number into NOOUT.DAT: in place when the file
  // takes it, otherwise in one step through the spare. The handle is open
  // on the file afterwards when they succeed. 0 or -1.
  int StoreOutPtr();
  int StoreOutFileNo();
  // Takes the exclusive hold that keeps a second consumer out.
  int LockOutSide();
  // With QUORVEL_SYNC=1: waits until the files given (invalid ones are left
  // out) and, with `bFolder`, the queue directory's entries are on the disk.
  // 0 when done or when the setting is off.
  int SyncToDisk(std::initializer_list<FileHandle> files, bool bFolder);

  // One look for a message, as Dequeue makes it; *pbIdle tells whether a -3
  // means that the writer has published nothing new, *pbMoved whether it
  // means that the reader has just moved on to the next set.
  int DequeueOnce(char* pBuffer, int* pnLen, int nCommit, char* pszAttachName, bool* pbIdle,
                  bool* pbMoved);
  // Delivers the record at the reader's offset, and commits it when asked:
  // the second half of a look, once the data is known to be there.
  int DeliverRecord(char* pBuffer, int* pnLen, int nCommit, char* pszAttachName, bool* pbIdle,
                    bool* pbMoved);
  // The reader's move to the next set, as a look makes it: -3 or -1, with
  // *pbMoved set when the reader is on another set now.
  int MoveOutOn(bool* pbMoved);
  // Resets the input-side fields to the values before anything is read.
  void ResetInFields();
  void ResetOutFields();
  // Stops and joins the archive worker, if one runs.
  void StopWorker();
  // Closes the handles of one side.
  void CloseSideFiles(int nType);
};

// The two endpoints of the process (api/endpoints.cpp).
extern CFileQueue theInQueue;
extern CFileQueue theOutQueue;

}  // namespace quorvel

#endif  // QUORVEL_QUEUE_FILE_QUEUE_H_

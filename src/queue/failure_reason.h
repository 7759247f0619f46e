// The reason for the calling thread's last failed call.
//
// Each exported function opens a ReasonScope naming its step; the code that
// returns -1 notes why with SetReason or SetSystemReason, next to its
// return. The reason is kept per thread, so that the threads of one side
// never see each other's reasons, and in plain storage without a destructor:
// a thread-local object with one is not safe in every Windows runtime at
// process exit.
#ifndef QUORVEL_QUEUE_FAILURE_REASON_H_
#define QUORVEL_QUEUE_FAILURE_REASON_H_

#include <string>

namespace quorvel {

// The failure codes are the QUORVEL_E_ values of quorvel.h.
using ReasonCode = int;

// Notes why the current call fails, replacing an earlier note of the same
// call: the step's name, ": " and `strDetail`.
void SetReason(ReasonCode nCode, const std::string& strDetail);
// Notes a failure of the system on `strSubject` (a path, or a few words):
// the code follows from the system's error `nError` (permission, full disk,
// anything else as `nFallback`), and the text is the subject, ": " and the
// system's own words for it.
void SetSystemReason(const std::string& strSubject, long nError, ReasonCode nFallback);
// The same with the calling thread's last system error, which must be read
// before any other system call can change it.
void SetSystemReason(const std::string& strSubject, ReasonCode nFallback);
// True when the current call has noted a reason.
bool HasReason();

// Keeps the current reason through a stretch of code that may note others
// (the clean-up after a failure), and puts it back at the end.
class KeepReason {
 public:
  KeepReason();
  ~KeepReason();
  KeepReason(const KeepReason&) = delete;
  KeepReason& operator=(const KeepReason&) = delete;

 private:
  ReasonCode m_nCode;
  char m_szText[512];
};

// The reason as QueueLastError hands it out.
ReasonCode LastReason(char* pszText, int nSize);

// One exported call: the reason starts empty, and at the end a call that
// did not fail leaves none, while a failure that noted nothing is given a
// reason of the library's own, so that every -1 carries one.
class ReasonScope {
 public:
  explicit ReasonScope(const char* pszStep);
  ~ReasonScope();
  ReasonScope(const ReasonScope&) = delete;
  ReasonScope& operator=(const ReasonScope&) = delete;

  // The call's result passed through: ends the scope's view of the call.
  int Finish(int nResult);

 private:
  const char* m_pszOuterStep;
};

}  // namespace quorvel

#endif  // QUORVEL_QUEUE_FAILURE_REASON_H_

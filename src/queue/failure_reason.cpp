/*
 * Builds and keeps one failure code and text per thread. ReasonScope empties that record and sets
 * the step name, which SetReason puts in front of the detail; SetSystemReason first turns a system
 * error into a code, then goes the same way. Finish settles the record against the call's result
 * and must run while its scope is alive, since the text it may add needs the step name. The record
 * outlives the scope, so LastReason can read it after the call.
 */
#include "queue/failure_reason.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "quorvel.h"

namespace quorvel {
namespace {

struct Reason {
  ReasonCode nCode;
  char szText[QUORVEL_REASON_SIZE];
};

// Zero-initialised and trivially destructible; see the header.
thread_local Reason t_reason;
// Only the pointer is kept, so the step's text must outlive its scope.
thread_local const char* t_pszStep = nullptr;

void Store(ReasonCode nCode, const std::string& strText) {
  t_reason.nCode = nCode;
  // Longer text is cut to leave room for the terminator: with 512 bytes, a 600-character text
  // keeps its first 511.
  const std::size_t nLength = std::min(strText.size(), sizeof t_reason.szText - 1);
  std::memcpy(t_reason.szText, strText.data(), nLength);
  t_reason.szText[nLength] = '\0';
}

void Clear() {
  t_reason.nCode = QUORVEL_E_NONE;
  t_reason.szText[0] = '\0';
}

}  // namespace

void SetReason(ReasonCode nCode, const std::string& strDetail) {
  try {
    Store(nCode, std::string(t_pszStep != nullptr ? t_pszStep : "Quorvel") + ": " + strDetail);
  } catch (...) {
    // Out of memory while describing a failure: the code alone still tells
    // what failed.
    Store(nCode, std::string());
  }
}

void SetSystemReason(const std::string& strSubject, long nError, ReasonCode nFallback) {
  platform::Platform& os = platform::Current();
  ReasonCode nCode = nFallback;
  switch (os.KindOfError(nError)) {
    case platform::ErrorKind::Permission:
      nCode = QUORVEL_E_PERMISSION;
      break;
    case platform::ErrorKind::NoSpace:
      nCode = QUORVEL_E_NO_SPACE;
      break;
    case platform::ErrorKind::NotRegular:
    case platform::ErrorKind::Other:
      break;
  }
  SetReason(nCode, strSubject + ": " + os.ErrorText(nError));
}

void SetSystemReason(const std::string& strSubject, ReasonCode nFallback) {
  SetSystemReason(strSubject, platform::Current().LastError(), nFallback);
}

bool HasReason() { return t_reason.nCode != QUORVEL_E_NONE; }

ReasonCode LastReason(char* pszText, int nSize) {
  if (pszText != nullptr && nSize > 0) {
    // With nSize 1 the caller gets just the terminator; a null buffer or a size of 0 or less still
    // yields the code.
    const std::size_t nLength =
        std::min(std::strlen(t_reason.szText), static_cast<std::size_t>(nSize) - 1);
    std::memcpy(pszText, t_reason.szText, nLength);
    pszText[nLength] = '\0';
  }
  return t_reason.nCode;
}

KeepReason::KeepReason() : m_nCode(t_reason.nCode) {
  static_assert(sizeof m_szText == sizeof t_reason.szText, "the kept text must fit");
  std::memcpy(m_szText, t_reason.szText, sizeof m_szText);
}

KeepReason::~KeepReason() {
  t_reason.nCode = m_nCode;
  std::memcpy(t_reason.szText, m_szText, sizeof m_szText);
}

ReasonScope::ReasonScope(const char* pszStep) : m_pszOuterStep(t_pszStep) {
  t_pszStep = pszStep;
  Clear();
}

ReasonScope::~ReasonScope() { t_pszStep = m_pszOuterStep; }

int ReasonScope::Finish(int nResult) {
  // Reasons noted by attempts that a later one made good are dropped here.
  if (nResult != QUORVEL_ERROR) {
    Clear();
  } else if (!HasReason()) {
    SetReason(QUORVEL_E_INTERNAL, "the call failed for a reason the library did not record");
  }
  return nResult;
}

}  // namespace quorvel

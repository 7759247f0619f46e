// The named lock of the Windows backend: a Win32 mutex. A mutex is already
// everything the queue asks of its lock: owned by a thread, recursive, shared
// between processes by name, and left abandoned to the next waiter when its
// owner ends without releasing it.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_backend.h"

namespace quorvel {
namespace platform {
namespace win32 {
namespace {

static_assert(sizeof(SECURITY_DESCRIPTOR) <= sizeof(LockSecurity::bytes),
              "LockSecurity must hold a SECURITY_DESCRIPTOR");
static_assert(alignof(SECURITY_DESCRIPTOR) <= alignof(LockSecurity),
              "LockSecurity must be aligned for a SECURITY_DESCRIPTOR");

HANDLE AsHandle(LockHandle lock) { return reinterpret_cast<HANDLE>(lock); }

// The publication counter and the event that announces a change of it,
// named after the lock, created beside each handle of the mutex. The
// counter's word is followed in the shared view by the number of threads
// waiting for a publication, so that a producer sets the event (one round
// trip to the wine server under wine) only when someone waits for it.
struct Publications {
  HANDLE event = nullptr;
  HANDLE mapping = nullptr;
  volatile LONG* counter = nullptr;
  volatile LONG* waiters = nullptr;
};

// The view is at least a page whatever size the mapping was made with, by
// this build or an earlier one that knew the counter alone, so the second
// word always lies inside it.
constexpr DWORD kPublicationWords = 2;

struct PublicationRegistry {
  std::mutex mutex;
  std::map<HANDLE, Publications> by_lock;
};

PublicationRegistry& ThePublications() {
  // Never destroyed: a thread may still use it while statics are torn down.
  static PublicationRegistry* registry = new PublicationRegistry;
  return *registry;
}

void OpenPublications(HANDLE mutex, const std::string& name, SECURITY_ATTRIBUTES* attributes) {
  Publications publications;
  publications.event = ::CreateEventA(attributes, FALSE, FALSE, (name + "_PUBLISHED").c_str());
  publications.mapping =
      ::CreateFileMappingA(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0,
                           kPublicationWords * sizeof(LONG), (name + "_PUBLICATIONS").c_str());
  if (publications.mapping != nullptr) {
    publications.counter = static_cast<volatile LONG*>(
        ::MapViewOfFile(publications.mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (publications.counter != nullptr) publications.waiters = publications.counter + 1;
  }
  if (publications.event == nullptr || publications.counter == nullptr) {
    // Without them a consumer simply does not wait for publications.
    if (publications.counter != nullptr) {
      ::UnmapViewOfFile(const_cast<LONG*>(publications.counter));
    }
    if (publications.mapping != nullptr) ::CloseHandle(publications.mapping);
    if (publications.event != nullptr) ::CloseHandle(publications.event);
    return;
  }
  PublicationRegistry& registry = ThePublications();
  std::lock_guard<std::mutex> guard(registry.mutex);
  registry.by_lock[mutex] = publications;
}

void ClosePublications(HANDLE mutex) {
  PublicationRegistry& registry = ThePublications();
  std::lock_guard<std::mutex> guard(registry.mutex);
  auto it = registry.by_lock.find(mutex);
  if (it == registry.by_lock.end()) return;
  ::UnmapViewOfFile(const_cast<LONG*>(it->second.counter));
  ::CloseHandle(it->second.mapping);
  ::CloseHandle(it->second.event);
  registry.by_lock.erase(it);
}

// A copy of the handles: they stay open for as long as the lock handle,
// which its user does not close while calling with it.
bool FindPublications(HANDLE mutex, Publications* publications) {
  PublicationRegistry& registry = ThePublications();
  std::lock_guard<std::mutex> guard(registry.mutex);
  auto it = registry.by_lock.find(mutex);
  if (it == registry.by_lock.end()) return false;
  *publications = it->second;
  return true;
}

SECURITY_DESCRIPTOR* DescriptorIn(LockSecurity* security) {
  return reinterpret_cast<SECURITY_DESCRIPTOR*>(security->bytes);
}

// Reports which step of building the descriptor failed. The code is taken
// by the caller right after the failing call, before printing can change it.
void ReportFailure(const char* step, DWORD error) {
  char text[128];
  std::snprintf(text, sizeof text, "%s() failed with error %d\n", step, static_cast<int>(error));
  Current().ConsoleWrite(text);
}

}  // namespace

// Builds a descriptor whose access list lets authenticated users, and no one
// else, use the lock. An absent (null) access list would let any process,
// including unauthenticated ones, open and hold the queue's lock. The grant
// is GENERIC_ALL because processes built earlier open the mutex by name
// asking for full access, and they must still be able to share it.
//
// The returned block is the access list itself, which the descriptor points
// to: it must stay allocated until the mutex has been created.
void* BuildRestrictedSD(LockSecurity* security) {
  SECURITY_DESCRIPTOR* descriptor = DescriptorIn(security);
  if (!::InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION)) {
    ReportFailure("InitializeSecurityDescriptor", ::GetLastError());
    return nullptr;
  }

  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  PSID authenticated_users = nullptr;
  if (!::AllocateAndInitializeSid(&nt_authority, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0,
                                  0, 0, &authenticated_users)) {
    ReportFailure("AllocateAndInitializeSid", ::GetLastError());
    return nullptr;
  }

  // An access list with one allowed entry: the list header, the entry
  // without its first SID word, and the SID.
  const DWORD size = ::GetLengthSid(authenticated_users) + 16;
  PACL acl = static_cast<PACL>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size));
  bool ok = false;
  if (acl == nullptr) {
    ReportFailure("HeapAlloc", ::GetLastError());
  } else if (!::InitializeAcl(acl, size, ACL_REVISION)) {
    ReportFailure("InitializeAcl", ::GetLastError());
  } else if (!::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, authenticated_users)) {
    ReportFailure("AddAccessAllowedAce", ::GetLastError());
  } else if (!::SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE)) {
    ReportFailure("SetSecurityDescriptorDacl", ::GetLastError());
  } else {
    ok = true;
  }

  ::FreeSid(authenticated_users);
  if (!ok) {
    if (acl != nullptr) ::HeapFree(::GetProcessHeap(), 0, acl);
    return nullptr;
  }
  return acl;
}

void FreeRestrictedSD(void* block) {
  if (block != nullptr) ::HeapFree(::GetProcessHeap(), 0, block);
}

// The handle is created inheritable, as the lock always has been: a child
// started with inherited handles then refers to the same mutex object. The
// folder plays no part: Windows knows the lock by its name.
LockHandle CreateLock(const std::string& name, const std::string&, LockSecurity* security) {
  SECURITY_ATTRIBUTES attributes;
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = security != nullptr ? DescriptorIn(security) : nullptr;
  attributes.bInheritHandle = TRUE;
  HANDLE mutex = ::CreateMutexA(&attributes, FALSE, name.c_str());
  if (mutex != nullptr) OpenPublications(mutex, name, &attributes);
  return reinterpret_cast<LockHandle>(mutex);
}

LockWait WaitLock(LockHandle lock, int milliseconds) {
  const DWORD timeout = milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds);
  switch (::WaitForSingleObject(AsHandle(lock), timeout)) {
    case WAIT_OBJECT_0:
      return LockWait::Acquired;
    case WAIT_ABANDONED:
      return LockWait::Abandoned;
    case WAIT_TIMEOUT:
      return LockWait::TimedOut;
    default:
      return LockWait::Failed;
  }
}

bool ReleaseLock(LockHandle lock) { return ::ReleaseMutex(AsHandle(lock)) != 0; }

void CloseLock(LockHandle lock) {
  if (lock == kNoLock) return;
  ClosePublications(AsHandle(lock));
  ::CloseHandle(AsHandle(lock));
}

// The mutex is known by its name alone, whatever folder the path leads to.
LockPlace CheckLockPlace(LockHandle) { return LockPlace::Same; }

std::uint32_t PublicationMark(LockHandle lock) {
  Publications publications;
  if (!FindPublications(AsHandle(lock), &publications)) return 0;
  return static_cast<std::uint32_t>(::InterlockedCompareExchange(publications.counter, 0, 0));
}

void NotifyPublication(LockHandle lock) {
  Publications publications;
  if (!FindPublications(AsHandle(lock), &publications)) return;
  // Both steps are full barriers, as are the waiter's two in the opposite
  // order (WaitForPublication): either the waiter sees the new count and
  // does not wait, or this sees the waiter and sets the event.
  ::InterlockedIncrement(publications.counter);
  if (::InterlockedCompareExchange(publications.waiters, 0, 0) != 0) {
    ::SetEvent(publications.event);
  }
}

bool WaitForPublication(LockHandle lock, std::uint32_t mark, int milliseconds) {
  Publications publications;
  if (!FindPublications(AsHandle(lock), &publications)) return false;
  const auto count = [&] {
    return static_cast<std::uint32_t>(::InterlockedCompareExchange(publications.counter, 0, 0));
  };
  const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(milliseconds);
  // Counted as waiting before the first look at the counter (see Publish).
  // A waiter killed meanwhile stays counted, which only costs producers the
  // event they would have set anyway.
  ::InterlockedIncrement(publications.waiters);
  bool published = false;
  for (;;) {
    if (count() != mark) {
      published = true;
      break;
    }
    const ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) break;
    // The event may still be set by a publication seen before the mark was
    // taken; the counter tells, and the wait goes on for the time left.
    ::WaitForSingleObject(publications.event, static_cast<DWORD>(deadline - now));
  }
  ::InterlockedDecrement(publications.waiters);
  return published;
}

}  // namespace win32
}  // namespace platform
}  // namespace quorvel

// The named lock of the Windows backend: a Win32 mutex. A mutex is already
// everything the queue asks of its lock: owned by a thread, recursive, shared
// between processes by name, and left abandoned to the next waiter when its
// owner ends without releasing it. Beside it, the identity of the folder the
// lock was opened for, which CheckLockPlace compares with the folder the
// text leads to now.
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

// What the backend keeps beside each handle of a mutex, one registry for
// each kind of record, so that a slow look at the folder (CheckLockPlace)
// never holds up a publication.
template <typename Record>
struct PerLock {
  std::mutex mutex;
  std::map<HANDLE, Record> by_lock;

  static PerLock& Registry() {
    // Never destroyed: a thread may still use it while statics are torn down.
    static PerLock* registry = new PerLock;
    return *registry;
  }
};
using PublicationRegistry = PerLock<Publications>;
PublicationRegistry& ThePublications() { return PublicationRegistry::Registry(); }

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

// What tells one folder from another: the volume's serial number and the
// folder's index on it, read through a handle of the folder opened at the
// text, every link on the way followed.
struct FolderIdentity {
  DWORD volume = 0;
  ULONGLONG index = 0;
};

bool SameIdentity(const FolderIdentity& one, const FolderIdentity& other) {
  return one.volume == other.volume && one.index == other.index;
}

// A folder's times as a query of its path tells them, without opening it.
// Opening the folder and reading its identity costs two round trips to the
// wine server under wine, plus the volume's serial number, which wine asks
// its mount manager for: 0.2 to 0.5 ms, several times an Enqueue (about
// 0.1 ms). The path query is answered in the calling process (about 10 us
// under wine). The change time is among the times because a copy keeps the
// creation and write times of what it copies where the copier sets them
// (and wine shows the write time as the creation time), while the change
// time is the system's own (no copier sets it): the folder a switched text
// leads to shows the change time of the moment it was made or last changed,
// which differs from the one remembered for this folder unless both fell on
// the same tick of the system's clock.
struct FolderTimes {
  LARGE_INTEGER creation{};
  LARGE_INTEGER write{};
  LARGE_INTEGER change{};
  ULONG attributes = 0;
};

bool SameTimes(const FolderTimes& one, const FolderTimes& other) {
  return one.creation.QuadPart == other.creation.QuadPart &&
         one.write.QuadPart == other.write.QuadPart &&
         one.change.QuadPart == other.change.QuadPart && one.attributes == other.attributes;
}

// The layout of FILE_NETWORK_OPEN_INFORMATION, which NtQueryFullAttributesFile
// fills; the headers of the cross compiler do not declare either.
struct NetworkOpenInformation {
  LARGE_INTEGER creation;
  LARGE_INTEGER last_access;
  LARGE_INTEGER last_write;
  LARGE_INTEGER change;
  LARGE_INTEGER allocation_size;
  LARGE_INTEGER end_of_file;
  ULONG attributes;
};

struct CountedText {
  USHORT length;
  USHORT maximum_length;
  PWSTR buffer;
};

struct ObjectAttributes {
  ULONG length;
  HANDLE root;
  CountedText* name;
  ULONG attributes;
  PVOID security_descriptor;
  PVOID security_quality_of_service;
};

constexpr ULONG kCaseInsensitive = 0x40;  // OBJ_CASE_INSENSITIVE

using QueryFullAttributes = LONG(WINAPI*)(ObjectAttributes*, NetworkOpenInformation*);
using DosPathToNtPath = BOOLEAN(WINAPI*)(PCWSTR, CountedText*, PCWSTR*, PVOID);
using FreeText = void(WINAPI*)(CountedText*);

struct NtCalls {
  QueryFullAttributes query = nullptr;
  DosPathToNtPath to_nt = nullptr;
  FreeText free = nullptr;
};

const NtCalls& TheNtCalls() {
  static const NtCalls calls = [] {
    NtCalls found;
    HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr) return found;
    found.query = reinterpret_cast<QueryFullAttributes>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryFullAttributesFile")));
    found.to_nt = reinterpret_cast<DosPathToNtPath>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlDosPathNameToNtPathName_U")));
    found.free = reinterpret_cast<FreeText>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlFreeUnicodeString")));
    return found;
  }();
  return calls;
}

std::wstring Wide(const std::string& text) {
  const int size = static_cast<int>(text.size());
  const int length = ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, text.data(), size, &wide[0], length);
  return wide;
}

// The folder's times through its text, resolved against the current folder
// as every open of the store's files is. False when the text leads nowhere
// now or the query is not to be had.
bool TimesOfFolder(const std::string& folder, FolderTimes* times) {
  const NtCalls& calls = TheNtCalls();
  if (calls.query == nullptr || calls.to_nt == nullptr || calls.free == nullptr) return false;
  const std::wstring wide = Wide(folder);
  if (wide.empty()) return false;
  CountedText name{};
  if (!calls.to_nt(wide.c_str(), &name, nullptr, nullptr)) return false;
  ObjectAttributes object{};
  object.length = sizeof object;
  object.name = &name;
  object.attributes = kCaseInsensitive;
  NetworkOpenInformation info{};
  const LONG status = calls.query(&object, &info);
  calls.free(&name);
  if (status < 0) return false;
  times->creation = info.creation;
  times->write = info.last_write;
  times->change = info.change;
  times->attributes = info.attributes;
  return true;
}

bool IdentityOfFolder(const std::string& folder, FolderIdentity* identity) {
  // No access is asked beyond the attributes, and every kind of sharing is
  // granted, so that the look keeps no one from using or moving the folder.
  HANDLE handle = ::CreateFileA(folder.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = ::GetFileInformationByHandle(handle, &info) != 0 &&
                  (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  ::CloseHandle(handle);
  if (!ok) return false;
  identity->volume = info.dwVolumeSerialNumber;
  identity->index = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// The folder a lock was opened for: its text, the identity it led to then,
// and its times when last seen to lead there. A folder whose identity could
// not be read at the opening is not checked (known false): every call is
// answered Same, as before there was a check.
struct FolderPlace {
  std::string folder;
  bool known = false;
  FolderIdentity identity;
  FolderTimes times;
  // Set by an AppendEnd answered Same, and taken by the next question: an
  // AppendStart right after it is answered Same without a query.
  bool vouched = false;
};

using PlaceRegistry = PerLock<FolderPlace>;
PlaceRegistry& ThePlaces() { return PlaceRegistry::Registry(); }

// The times are taken before the identity: a switch between the two shows
// as a change of times at the next call, which then compares identities.
void NoteFolder(HANDLE mutex, const std::string& folder) {
  FolderPlace place;
  place.folder = folder;
  const bool timed = TimesOfFolder(folder, &place.times);
  place.known = IdentityOfFolder(folder, &place.identity);
  // Without times every check compares identities.
  if (!timed) place.times.attributes = INVALID_FILE_ATTRIBUTES;
  PlaceRegistry& registry = ThePlaces();
  std::lock_guard<std::mutex> guard(registry.mutex);
  registry.by_lock[mutex] = place;
}

void ForgetFolder(HANDLE mutex) {
  PlaceRegistry& registry = ThePlaces();
  std::lock_guard<std::mutex> guard(registry.mutex);
  registry.by_lock.erase(mutex);
}

// Whether the text of `place` still leads to its folder. The text's times
// are looked at first (see FolderTimes), and only when they changed is the
// folder opened to compare its identity.
LockPlace PlaceOf(FolderPlace* place) {
  FolderTimes times;
  const bool timed = TimesOfFolder(place->folder, &times);
  // A text whose last name is a junction or link shows the link's own
  // times, which need not change when it is pointed elsewhere: its folder
  // is opened every time (a kernel call on Windows; wine shows no links).
  const bool link = (times.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (timed && !link && SameTimes(times, place->times)) return LockPlace::Same;
  FolderIdentity now;
  if (!IdentityOfFolder(place->folder, &now) || !SameIdentity(now, place->identity)) {
    return LockPlace::Moved;
  }
  // The same folder, changed (a file set made or archived in it): its new
  // times are what the next calls compare with.
  if (timed) place->times = times;
  return LockPlace::Same;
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
// started with inherited handles then refers to the same mutex object.
// Windows knows the lock by its name; the folder text is kept with the
// identity of the folder it leads to now, for CheckLockPlace.
LockHandle CreateLock(const std::string& name, const std::string& folder, LockSecurity* security) {
  SECURITY_ATTRIBUTES attributes;
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = security != nullptr ? DescriptorIn(security) : nullptr;
  attributes.bInheritHandle = TRUE;
  HANDLE mutex = ::CreateMutexA(&attributes, FALSE, name.c_str());
  if (mutex != nullptr) {
    OpenPublications(mutex, name, &attributes);
    NoteFolder(mutex, folder);
  }
  return reinterpret_cast<LockHandle>(mutex);
}

// How long a thread that got the mutex abandoned waits, holding it, before
// it goes on. Under wine the server hands an abandoned mutex to the next
// waiter in the same step in which it marks the holder's threads ended
// (and the thread's and the process's handles signalled), and only then
// signals the holder's Linux threads to stop: a holder killed in the middle
// of an append still completed its write, and sometimes more, after the
// waiter was in. Measured with 20 KB and 1 MB writes, the last of them
// landed up to 14 ms after the wait returned; nothing tells when the killed
// process has really stopped, since its handles are all signalled at once.
// On Windows itself the mutex is abandoned by the ending thread itself, and
// the pause only delays the first call after a kill.
constexpr DWORD kAbandonedSettleMs = 100;

LockWait WaitLock(LockHandle lock, int milliseconds) {
  const DWORD timeout = milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds);
  switch (::WaitForSingleObject(AsHandle(lock), timeout)) {
    case WAIT_OBJECT_0:
      return LockWait::Acquired;
    case WAIT_ABANDONED:
      ::Sleep(kAbandonedSettleMs);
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
  ForgetFolder(AsHandle(lock));
  ::CloseHandle(AsHandle(lock));
}

// The mutex is known by its name alone, whatever folder the path leads to;
// what can change under a running side is the folder its text leads to (a
// junction or symbolic link on the way pointed elsewhere, or, where the
// system allows it, a folder on the way renamed and another put in its
// place).
//
// Even the query of the times costs a tenth of an Enqueue under wine (about
// 10 to 16 us against 80 to 130 us), so an Enqueue asks once: at its end,
// after its append (see PlaceCheck).
LockPlace CheckLockPlace(LockHandle lock, PlaceCheck when) {
  PlaceRegistry& registry = ThePlaces();
  std::lock_guard<std::mutex> guard(registry.mutex);
  auto it = registry.by_lock.find(AsHandle(lock));
  if (it == registry.by_lock.end() || !it->second.known) return LockPlace::Same;
  FolderPlace& place = it->second;
  const bool vouched = place.vouched;
  place.vouched = false;
  if (when == PlaceCheck::AppendStart && vouched) return LockPlace::Same;
  const LockPlace answer = PlaceOf(&place);
  place.vouched = when == PlaceCheck::AppendEnd && answer == LockPlace::Same;
  return answer;
}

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

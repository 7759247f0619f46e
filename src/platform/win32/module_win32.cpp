#include <windows.h>

#include <atomic>

#include "platform/module.h"

namespace {

std::atomic<bool> g_process_ending{false};

}  // namespace

// The DLL's entry point. The C runtime calls it before it destroys the
// library's static objects, so the endpoints' destructors already know
// whether the process is ending (a non-null `reserved` at detach) or the
// library is merely being unloaded. In a program that links the library
// statically this function is never called, and the program's exit()
// destroys the endpoints while their workers still run.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved != nullptr) g_process_ending.store(true);
  return TRUE;
}

namespace quorvel {
namespace platform {

void KeepLibraryLoaded() {
  // Pinning takes a reference that FreeLibrary never drops, so the worker's
  // code stays mapped for as long as the process lives. Pinning twice is
  // harmless.
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCSTR>(&KeepLibraryLoaded), &module);
}

bool ProcessIsEnding() { return g_process_ending.load(); }

}  // namespace platform
}  // namespace quorvel

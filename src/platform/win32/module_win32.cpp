#include <windows.h>

#include "platform/module.h"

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

}  // namespace platform
}  // namespace quorvel

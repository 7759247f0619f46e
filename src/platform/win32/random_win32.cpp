// Random bytes on Windows: RtlGenRandom (exported by advapi32 as
// SystemFunction036), which every supported Windows and wine provide and
// which the library links already for the lock's security descriptor.
#include <windows.h>
// ntsecapi.h after windows.h: it needs its types.
#include <ntsecapi.h>

#include <cstdint>

#include "platform/random.h"

namespace quorvel {
namespace platform {

bool RandomBytes(void* buffer, std::size_t count) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  while (count > 0) {
    const ULONG chunk = count > 0x10000 ? 0x10000UL : static_cast<ULONG>(count);
    if (!RtlGenRandom(bytes, chunk)) return false;
    bytes += chunk;
    count -= chunk;
  }
  return true;
}

}  // namespace platform
}  // namespace quorvel

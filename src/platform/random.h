// Random bytes from the operating system's generator, for identifiers that
// must not repeat across machines, directories or time (a queue's id).
#ifndef QUORVEL_PLATFORM_RANDOM_H_
#define QUORVEL_PLATFORM_RANDOM_H_

#include <cstddef>

namespace quorvel {
namespace platform {

// Fills `buffer` with `count` bytes from the system's cryptographic
// generator; false when it cannot (the buffer's content is then unspecified
// and must not be used).
bool RandomBytes(void* buffer, std::size_t count);

}  // namespace platform
}  // namespace quorvel

#endif  // QUORVEL_PLATFORM_RANDOM_H_

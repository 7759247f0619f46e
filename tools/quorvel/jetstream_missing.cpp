// forward and collect in a build without the NATS C client (the Windows
// builds): they say so plainly instead of pretending to work.
#include <cstdio>

#include "commands.h"
#include "common.h"

namespace quorvel {
namespace tool {
namespace {

int Missing(const char* command) {
  std::fprintf(stderr,
               "quorvel %s: this build of quorvel has no NATS JetStream client; the forward and "
               "collect commands are part of the Linux build only\n",
               command);
  return kUsage;
}

}  // namespace

int ForwardCommand(const Words&) { return Missing("forward"); }
int CollectCommand(const Words&) { return Missing("collect"); }

}  // namespace tool
}  // namespace quorvel

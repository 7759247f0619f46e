// The commands of the quorvel tool. Each takes the words after its name and
// returns the process's exit code.
#ifndef QUORVEL_TOOLS_QUORVEL_COMMANDS_H_
#define QUORVEL_TOOLS_QUORVEL_COMMANDS_H_

#include <string>
#include <vector>

namespace quorvel {
namespace tool {

using Words = std::vector<std::string>;

int InitCommand(const Words& words);
int SendCommand(const Words& words);
int ReceiveCommand(const Words& words);
int StatusCommand(const Words& words);
int CheckCommand(const Words& words);
int DemoCommand(const Words& words);
// The engine bridge (forward.cpp; jetstream_missing.cpp where the build has
// no NATS client).
int ForwardCommand(const Words& words);
int CollectCommand(const Words& words);
int RepairCommand(const Words& words);
int StatsCommand(const Words& words);
int PruneCommand(const Words& words);
int ReplayCommand(const Words& words);

// The demo's child processes: the tool started again by `quorvel demo`.
int DemoProducerCommand(const Words& words);
int DemoConsumerCommand(const Words& words);

// The names the demo's children are started under; not listed in the help.
extern const char kDemoProducerName[];
extern const char kDemoConsumerName[];

}  // namespace tool
}  // namespace quorvel

#endif  // QUORVEL_TOOLS_QUORVEL_COMMANDS_H_

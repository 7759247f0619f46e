// quorvel: the command-line tool for Quorvel queue directories.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"

namespace {

const char kUsageText[] =
    "Usage: quorvel COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  init DIR                 make a queue directory with its Attachment and\n"
    "                           Archive folders\n"
    "  send DIR [TEXT...]       send messages (one per TEXT, or per line of\n"
    "                           standard input)\n"
    "  receive DIR              print and consume the waiting messages\n"
    "  status DIR               show the writer's and reader's positions and what\n"
    "                           waits, without changing anything\n"
    "  check DIR                look for damage in the store files\n"
    "  repair DIR [--yes]       show, and with --yes write, the nearest sound reader\n"
    "                           position when NOOUT.DAT or a PTROUT file is damaged\n"
    "  stats DIR                backlog, age of the oldest message, rates, archive\n"
    "                           and attachment sizes, whether a consumer is attached\n"
    "  prune DIR RULE           remove archived file sets (by age, archive size or\n"
    "                           count) and the attachments only they named\n"
    "  replay DIR               print the archived messages again, or send them\n"
    "                           into another queue\n"
    "  demo [DIR]               run a producer and a consumer process on a fresh\n"
    "                           queue and check that every message arrives once,\n"
    "                           in order\n"
    "  forward DIR --to URL --stream NAME\n"
    "                           forward the messages into a NATS JetStream\n"
    "                           stream, each consumed once the engine has it\n"
    "  collect --from URL --stream NAME --durable D DIR\n"
    "                           store the messages of a NATS JetStream stream\n"
    "                           in the queue in DIR\n"
    "\n"
    "Run 'quorvel COMMAND --help' for a command's options, 'quorvel --version'\n"
    "for the version. DIR may be given with or without its trailing separator.\n"
    "\n"
    "Exit codes, for every command: 0 success, 1 failure (for status: the store\n"
    "files disagree; for check: damage found), 2 usage error.\n";

struct Command {
  const char* name;
  int (*run)(const quorvel::tool::Words&);
};

// A command that succeeded but whose report did not reach standard output
// (a full disk, a pipe whose reader has gone) has not done its job: a
// script reading `status` would see nothing, or half of it.
int OutputWritten(int code) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return code;
  std::fprintf(stderr, "quorvel: standard output could not be written\n");
  return code == quorvel::tool::kOk ? quorvel::tool::kFailure : code;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel::tool;
  const Command commands[] = {
      {"init", InitCommand},
      {"send", SendCommand},
      {"receive", ReceiveCommand},
      {"status", StatusCommand},
      {"check", CheckCommand},
      {"demo", DemoCommand},
      {"forward", ForwardCommand},
      {"collect", CollectCommand},
      {"repair", RepairCommand},
      {"stats", StatsCommand},
      {"prune", PruneCommand},
      {"replay", ReplayCommand},
      {kDemoProducerName, DemoProducerCommand},
      {kDemoConsumerName, DemoConsumerCommand},
  };
  // Before any file is opened: a standard stream the tool was started
  // without gets a stand-in, so that no store file takes its place, and a
  // closed pipe makes a write fail instead of ending the process.
  ClosedStandardStreams();
  if (argc < 2) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    std::fputs(kUsageText, stdout);
    return OutputWritten(kOk);
  }
  if (name == "--version" || name == "-V") {
    std::printf("quorvel %s\n", QUORVEL_VERSION);
    return OutputWritten(kOk);
  }
  const Words words(argv + 2, argv + argc);
  for (const Command& command : commands) {
    if (name == command.name) {
      // The demo's children keep the library's lines in their logs; every
      // other command holds them back unless it fails.
      if (command.run != DemoProducerCommand && command.run != DemoConsumerCommand) {
        InstallLibraryOutput(LibraryOutput::Hold);
      }
      return OutputWritten(command.run(words));
    }
  }
  std::fprintf(stderr, "quorvel: unknown command '%s'\n\n%s", name.c_str(), kUsageText);
  return kUsage;
}

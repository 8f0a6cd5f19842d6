#include <sys/prctl.h>

#include <csignal>

#include "base/process.h"
#include "harness/main/cli.h"

int main(int argc, char** argv) {
  // A plugin or command that exits while we write to its standard input must
  // give us EPIPE, not end the program. Children get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  // What commands leave behind (setsid, nohup ... &, double forks) is
  // reparented to qx rather than to init, so Close can still end it.
  (void)base::BecomeSubreaper();
  // Processes of the same user (a shell command among them) must not read
  // our environment, which may hold a provider key, or our memory.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Root reads any process's environment all the same: the key is moved out
  // of the block /proc shows.
  base::HideEnvFromProc({"OPENAI_API_KEY"});
  return qx::cli::Main(argc, argv);
}

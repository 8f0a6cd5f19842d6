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
  return qx::cli::Main(argc, argv);
}

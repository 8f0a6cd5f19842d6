#include <csignal>

#include "harness/main/cli.h"

int main(int argc, char** argv) {
  // A plugin or command that exits while we write to its standard input must
  // give us EPIPE, not end the program. Children get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  return qx::cli::Main(argc, argv);
}

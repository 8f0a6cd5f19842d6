// jsrun FILE: runs a script file with console.log wired to standard output,
// then prints the script's result as JSON text on the last line. On an
// error the error text goes to standard error and the exit status is 1.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "harness/js/interp.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: jsrun FILE\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "jsrun: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  std::string src = buf.str();

  auto interp = qx::js::Interp::New({});
  interp->SetLogOut([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  });
  auto result = interp->RunEval(src);
  if (!result) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", result.error().Message().c_str());
    return 1;
  }
  std::string text = qx::js::JSONStringify(*result);
  // Background tasks the script left running end here, so that nothing they
  // log can follow the result line.
  result = qx::js::Value();
  interp.reset();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return 0;
}

// fake-provider: the scripted chat-completions provider as a program, for
// end-to-end tests that run the built binaries.
//
//   fake-provider [-addr HOST:PORT] [SCRIPT.json]
//
// Prints its base URL ("http://127.0.0.1:PORT/v1") on a line of its own on
// standard output once it listens, then serves until SIGINT or SIGTERM.
// Scripts and replies can also be posted to the control routes (README.md).
#include <csignal>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "base/json_value.h"
#include "base/signals.h"
#include "testing/fakeprovider/fake_provider.h"

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:0";
  std::string script_path;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "-addr" || a == "--addr") && i + 1 < argc) {
      addr = argv[++i];
    } else if (a.rfind("-addr=", 0) == 0 || a.rfind("--addr=", 0) == 0) {
      addr = a.substr(a.find('=') + 1);
    } else if (!a.empty() && a[0] != '-' && script_path.empty()) {
      script_path = a;
    } else {
      std::fprintf(stderr, "usage: fake-provider [-addr HOST:PORT] [SCRIPT.json]\n");
      return 2;
    }
  }
  auto watcher = base::SignalWatcher::Start({SIGINT, SIGTERM});
  if (!watcher) {
    std::fprintf(stderr, "fake-provider: %s\n", watcher.error().what());
    return 1;
  }
  qx::fake::Provider provider;
  if (!script_path.empty()) {
    auto text = base::ReadFile(script_path);
    if (!text) {
      std::fprintf(stderr, "fake-provider: %s\n", text.error().what());
      return 1;
    }
    auto script = base::JsonParse(*text);
    if (!script) {
      std::fprintf(stderr, "fake-provider: %s: %s\n", script_path.c_str(), script.error().what());
      return 1;
    }
    if (auto st = provider.LoadScript(*script); !st) {
      std::fprintf(stderr, "fake-provider: %s\n", st.error().what());
      return 1;
    }
  }
  if (auto st = provider.Start(addr); !st) {
    std::fprintf(stderr, "fake-provider: %s\n", st.error().what());
    return 1;
  }
  std::printf("%s\n", provider.BaseURL().c_str());
  std::fflush(stdout);
  (void)(*watcher)->Next(base::Background());
  provider.Stop();
  return 0;
}

// Serves a signed release with one plugin of the given size (random bytes)
// on loopback for bench/update/run.sh. Prints the base URL and the public
// key on one line, then serves until its standard input closes.
//   release_server <folder> <megabytes>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "testing/fakedownload/fake_download.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: release_server <folder> <megabytes>\n");
    return 2;
  }
  const std::string root = argv[1];
  const size_t size = std::strtoul(argv[2], nullptr, 10) << 20;
  const std::string ver = root + "/linux/1.0.0";
  if (auto st = base::MkdirAll(ver + "/plugins", 0755); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::string data;
  data.reserve(size);
  while (data.size() < size) data += base::RandomHex(4096);
  data.resize(size);
  auto key = qx::testing::GenerateSigningKey();
  if (auto st = base::WriteFileAtomic(ver + "/plugins/big", data, 0755); !st) return 1;
  if (auto st = qx::testing::SignRelease(ver, key); !st) return 1;
  qx::testing::DownloadServer server(root);
  if (auto st = server.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("%s %s\n", server.URL().c_str(), key.public_hex.c_str());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}

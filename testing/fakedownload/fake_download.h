// A stand-in for the release download server (unit tests, e2e tests and the
// download benchmark): serves a folder on loopback over plain HTTP, each
// subfolder as an HTML index page of links, and makes signed releases with
// a key generated on the spot.
//
// A folder holding "index.html" answers with that file instead of a
// generated page, so a test can serve any links it likes (hostile ones
// included). Files are streamed with their length.
//
// Thread-safety: Start once; the server then answers on its own threads
// until it is destroyed. The helpers are pure or touch only their files.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace base {
class HttpServer;
}

namespace qx::testing {

class DownloadServer {
 public:
  explicit DownloadServer(std::string root);
  ~DownloadServer();
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  // Listens on 127.0.0.1 with a free port.
  [[nodiscard]] base::Status Start();
  // "http://127.0.0.1:<port>".
  std::string URL() const;

 private:
  std::string root_;
  std::unique_ptr<base::HttpServer> server_;
};

struct SigningKey {
  std::string private_raw;  // 32 bytes
  std::string public_hex;   // 64 hex digits, the form KIV_RELEASE_PUBKEY takes
};
SigningKey GenerateSigningKey();
// The 64-byte Ed25519 signature of `data`.
std::string Sign(const SigningKey& key, const std::string& data);
// Lower-case hex SHA-256 of the file's bytes.
std::string FileSha256(const std::string& path);
// Writes SHA256SUMS (every regular file of the version folder and of its
// plugins folder, as sha256sum prints them) and SHA256SUMS.sig signed by
// `key`.
[[nodiscard]] base::Status SignRelease(const std::string& version_dir, const SigningKey& key);

}  // namespace qx::testing

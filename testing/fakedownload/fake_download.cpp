/*
 * Serves a folder over HTTP and produces the checksum and signature files of a release. Start
 * installs one handler that picks between a file, a redirect and an index page for each GET.
 * SignRelease hashes the files that Entries lists, writes the sums and signs that same text with a
 * key from GenerateSigningKey. Sign a version folder after its files are in place, since later
 * changes are not in the sums.
 */
#include "testing/fakedownload/fake_download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/http_server.h"

namespace qx::testing {
namespace {

// Sorted because readdir gives no fixed order; index pages and checksum files then come out the
// same each time. A folder that cannot be opened gives an empty list.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void ServeFile(const std::string& path, base::ResponseWriter& w) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) {
    (void)w.Write(404, "text/plain", "not found\n");
    return;
  }
  // The length is announced from fstat before a byte is read, so the file should not change while
  // it is served.
  if (!w.StartStream(200, "application/octet-stream", st.st_size)) return;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n <= 0) return;
    if (!w.WriteChunk(std::string_view(buf.data(), static_cast<size_t>(n)))) return;
  }
}

}  // namespace

DownloadServer::DownloadServer(std::string root) : root_(std::move(root)) {}
DownloadServer::~DownloadServer() = default;

base::Status DownloadServer::Start() {
  base::HttpServer::Options opts;
  opts.write_timeout = std::chrono::seconds(120);
  server_ = std::make_unique<base::HttpServer>(opts);
  // The root is copied into the handler, which therefore does not depend on the DownloadServer
  // object.
  server_->SetFallback([root = root_](base::ServerRequest& req, base::ResponseWriter& w) {
    const std::string& p = req.Path();
    // Two dots anywhere in the path are refused, even inside a name such as "a..b".
    if (req.Method() != "GET" || p.find("..") != std::string::npos) {
      (void)w.Write(404, "text/plain", "not found\n");
      return;
    }
    std::string path = root + p;
    if (!base::IsDir(path)) return ServeFile(path, w);
    // The links of an index page are relative. Without the final slash a browser would resolve
    // them against the parent folder.
    if (p.back() != '/') {
      w.SetHeader("Location", p + "/");
      (void)w.Write(301, "text/plain", "");
      return;
    }
    if (base::PathExists(path + "index.html")) return ServeFile(path + "index.html", w);
    std::string page = "<html><body><pre>\n<a href=\"../\">../</a>\n";
    for (const auto& e : Entries(path)) {
      std::string shown = base::IsDir(path + e) ? e + "/" : e;
      page += "<a href=\"" + shown + "\">" + shown + "</a>\n";
    }
    page += "</pre></body></html>\n";
    (void)w.Write(200, "text/html", page);
  });
  return server_->Start("127.0.0.1:0");
}

// Needs an earlier Start, which creates the server.
std::string DownloadServer::URL() const { return "http://" + server_->Addr(); }

SigningKey GenerateSigningKey() {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(pctx);
  EVP_PKEY_keygen(pctx, &pkey);
  EVP_PKEY_CTX_free(pctx);
  SigningKey key;
  unsigned char buf[32];
  // n goes in as the buffer size and comes back as the number of bytes written, hence the reset
  // before the second call.
  size_t n = sizeof buf;
  EVP_PKEY_get_raw_private_key(pkey, buf, &n);
  key.private_raw.assign(reinterpret_cast<char*>(buf), n);
  n = sizeof buf;
  EVP_PKEY_get_raw_public_key(pkey, buf, &n);
  key.public_hex = base::HexEncode(std::string_view(reinterpret_cast<char*>(buf), n));
  EVP_PKEY_free(pkey);
  return key;
}

std::string Sign(const SigningKey& key, const std::string& data) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.private_raw.data()),
      key.private_raw.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t n = sig.size();
  // No digest is named: Ed25519 hashes internally and signs the whole message in one call.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey);
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  sig.resize(n);
  return sig;
}

std::string FileSha256(const std::string& path) {
  auto data = base::ReadFile(path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data->data(), data->size(), md, &n, EVP_sha256(), nullptr);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

base::Status SignRelease(const std::string& version_dir, const SigningKey& key) {
  std::string sums;
  // The empty entry stands for the version folder itself. A missing plugins folder lists nothing,
  // so it adds no lines.
  for (const std::string sub : {"", "plugins/"}) {
    for (const auto& e : Entries(version_dir + "/" + sub)) {
      std::string rel = sub + e;
      // The sums cannot include their own file, nor the signature made from them; skipping both
      // also lets a folder be signed again.
      if (rel == "SHA256SUMS" || rel == "SHA256SUMS.sig" || rel == "index.html" ||
          base::IsDir(version_dir + "/" + rel)) {
        continue;
      }
      // Two spaces part hash and name, and the name is relative to the version folder, such as
      // "plugins/a.tar".
      sums += FileSha256(version_dir + "/" + rel) + "  " + rel + "\n";
    }
  }
  if (auto st = base::WriteFileAtomic(version_dir + "/SHA256SUMS", sums, 0644); !st) return st;
  // The signature covers exactly the bytes written as SHA256SUMS, so editing that file makes it
  // invalid.
  return base::WriteFileAtomic(version_dir + "/SHA256SUMS.sig", Sign(key, sums), 0644);
}

}  // namespace qx::testing

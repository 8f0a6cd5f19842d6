/*
 * Finds the newest published build over HTTP directory listings and puts it, or its plugins, in
 * place of files on disk. Check or ProbePlugins picks a version folder; InstallRelease or Download
 * then loads the key, fetches the signed list of sums, verifies it and passes one expected digest
 * per file to Install. Install streams into a temporary file and renames it over the target only
 * once size and digest agree. URLs pass CheckTransport before a request, and so does the address
 * that the response reports. No state is kept between calls; settings come from the environment or
 * the build.
 */
#include "harness/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/process.h"
#include "base/strings.h"

namespace qx::selfupdate {

// Build settings (build_settings.cpp).
extern const char* const kBuiltinBase;
// A const pointer at namespace scope has internal linkage by default, so the defining file has to
// declare both names extern too, or these would not link.
extern const char* const kBuiltinKey;

namespace {

// Size of the write buffer in Install; progress is reported once per buffer written, not once per
// network chunk.
constexpr size_t kChunk = 64 * 1024;

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only (capped so huge numbers still order), else 0.
long long Number(std::string_view s) {
  if (!IsDigits(s)) return 0;
  long long n = 0;
  // The cap is applied at each digit: LLONG_MAX / 20 times ten plus nine still fits in a long
  // long, so the next round cannot overflow. Numbers beyond the cap compare as equal.
  for (char c : s) n = std::min(n * 10 + (c - '0'), LLONG_MAX / 20);
  return n;
}

bool IsLoopbackHost(std::string_view host) {
  if (base::EqualFoldAscii(host, "localhost") || host == "::1") return true;
  auto parts = base::Split(host, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const auto& p : parts) {
    // The length test also turns away zero-padded parts such as 0001, whose value alone would
    // pass.
    if (!IsDigits(p) || p.size() > 3 || Number(p) > 255) return false;
  }
  return true;
}

// Each name becomes one component of a URL and of a file path: nothing
// that could climb out of the folder or end the string early.
bool IsSafeName(std::string_view v) {
  // Two dots are refused anywhere, so "1..2" fails as well as "..".
  return !v.empty() && v != "." && v.find_first_of("/\\") == std::string_view::npos &&
         v.find("..") == std::string_view::npos && std::none_of(v.begin(), v.end(), [](char c) {
           // Without the cast, bytes from 0x80 up would be negative where char is signed, and
           // UTF-8 names would be refused as control characters.
           return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
         });
}

// One SHA-256 in progress.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  // Finishes the context, so call it once, after the last Update.
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  // The deleter lets unique_ptr release the context through OpenSSL's own function on every path
  // out of Install.
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Empty input decodes to an empty string rather than nullopt, so callers that need a fixed length
// check it themselves.
std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = base::HexDigitValue(hex[i]), lo = base::HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: "a7" gives hi 10 and lo 7, and 10 << 4 | 7 is 0xa7.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

// Takes raw bytes, not hex: a 32-byte public key and a 64-byte signature. Bad lengths and OpenSSL
// failures all come back as false, the same as a wrong signature.
bool VerifyEd25519(const std::string& key, std::string_view msg, std::string_view sig) {
  if (key.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL accepts it only in
  // the one-shot EVP_DigestVerify, so the whole message must be in memory.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

// Does not look at the scheme; callers run CheckTransport on the URL first.
base::HttpRequest Get(const std::string& url) {
  base::HttpRequest req;
  req.url = url;
  // A server that stops sending fails the transfer instead of hanging it.
  req.header_timeout = kStallTimeout;
  req.idle_timeout = kStallTimeout;
  return req;
}

// A small file of a version folder (the sums and their signature), whole.
base::Result<std::string> FetchSmall(const base::ContextPtr& ctx, const std::string& url) {
  if (auto st = CheckTransport(url); !st) return base::Fail(st.error());
  auto req = Get(url);
  // One byte more than the limit is requested, so that the size test below can tell a file of
  // exactly the limit from a larger one.
  req.max_body_bytes = kMaxSumsBytes + 1;
  auto resp = base::DefaultHttpClient().Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  // The response carries its own address, which must pass the same test before the body is used.
  if (auto st = CheckTransport(resp->url); !st) return base::Fail(st.error());
  if (resp->status != 200) {
    return base::Fail(base::RedactUrl(url) + ": HTTP " + std::to_string(resp->status));
  }
  if (resp->body.size() > kMaxSumsBytes) return base::Fail(base::RedactUrl(url) + ": too large");
  return std::move(resp->body);
}

}  // namespace

const char* ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string Base() {
  const char* env = std::getenv("KIV_DOWNLOAD_BASE");
  // An empty variable counts as unset and falls back to the built-in base.
  std::string b = env && *env ? env : kBuiltinBase;
  while (!b.empty() && b.back() == '/') b.pop_back();
  // Callers append "/" and a name, so a base left with its trailing slash would give a double
  // slash in each URL.
  return b;
}

base::Status CheckTransport(std::string_view url) {
  if (StartsWithFold(url, "https://")) return base::Ok();
  if (StartsWithFold(url, "http://")) {
    std::string_view rest = url.substr(7);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view host;
    // An IPv6 host contains colons, so it is taken from between its brackets: "[::1]:8080" gives
    // "::1". Without a closing bracket the host stays empty and fails the loopback test.
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close != std::string_view::npos) host = authority.substr(1, close - 1);
    } else {
      host = authority.substr(0, authority.find(':'));
    }
    if (IsLoopbackHost(host)) return base::Ok();
  }
  return base::Fail("拒绝不安全的下载地址 " + base::Quote(base::RedactUrl(url)) +
                    "：只接受 https（明文 http 仅限本机回环地址）");
}

// Reads link targets from a directory listing, in page order and without decoding. Only anchors
// written exactly as kOpen are seen; a target that is not a plain name is dropped.
std::vector<std::string> ParseIndex(std::string_view body) {
  constexpr std::string_view kOpen = "<a href=\"";
  std::vector<std::string> names;
  for (size_t pos = 0; (pos = body.find(kOpen, pos)) != std::string_view::npos;) {
    pos += kOpen.size();
    size_t end = body.find('"', pos);
    // An unclosed quote means the page was cut off, so the names found so far are returned.
    if (end == std::string_view::npos) break;
    std::string_view v = body.substr(pos, end - pos);
    pos = end + 1;
    if (v.empty()) continue;
    // Folders are listed with a trailing slash: "1.2.0/" becomes "1.2.0", and "../" becomes "..",
    // which the next test drops.
    if (v.back() == '/') v.remove_suffix(1);
    // Links that begin with '?' only reload the listing in another order. Absolute paths and full
    // URLs still contain a slash here and are dropped too.
    if (v.empty() || v[0] == '?' || !IsSafeName(v)) continue;
    names.emplace_back(v);
  }
  return names;
}

// Has three outcomes callers must tell apart: an error, nullopt for a folder that does not exist
// (404), and a list, which may be empty.
base::Result<std::optional<std::vector<std::string>>> ListDir(const base::ContextPtr& ctx,
                                                              const std::string& url) {
  if (auto st = CheckTransport(url); !st) return base::Fail(st.error());
  auto req = Get(url);
  req.max_body_bytes = kMaxIndexBytes;
  auto resp = base::DefaultHttpClient().Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (auto st = CheckTransport(resp->url); !st) return base::Fail(st.error());
  if (resp->status == 404) return std::optional<std::vector<std::string>>();
  if (resp->status != 200) {
    return base::Fail(base::RedactUrl(url) + ": HTTP " + std::to_string(resp->status));
  }
  return std::optional<std::vector<std::string>>(ParseIndex(resp->body));
}

// Returns -1, 0 or 1 in semantic version order. For 1.2.0-rc.2 against 1.2.0-rc.10 the main parts
// tie, "rc" ties, and 2 < 10 gives -1, where a plain text comparison would say the opposite.
int CompareVersions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    // Only the first dash splits, so "1.0.0-a-b" has the pre-release part "a-b".
    size_t dash = v.find('-');
    if (dash == std::string_view::npos) return std::pair{v, std::optional<std::string_view>()};
    return std::pair{v.substr(0, dash), std::optional<std::string_view>(v.substr(dash + 1))};
  };
  auto [main_a, pre_a] = split(a);
  auto [main_b, pre_b] = split(b);
  auto ma = base::Split(main_a, "."), mb = base::Split(main_b, ".");
  for (size_t i = 0; i < std::max(ma.size(), mb.size()); i++) {
    // Missing fields count as 0, which makes 1.2 equal to 1.2.0; so do fields that are not digits.
    long long x = i < ma.size() ? Number(ma[i]) : 0;
    long long y = i < mb.size() ? Number(mb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (!pre_a && !pre_b) return 0;
  // A version without a pre-release part ranks above one with it: 1.2.0 is newer than 1.2.0-rc.1.
  if (!pre_a) return 1;
  if (!pre_b) return -1;
  auto pa = base::Split(*pre_a, "."), pb = base::Split(*pre_b, ".");
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); i++) {
    bool na = IsDigits(pa[i]), nb = IsDigits(pb[i]);
    if (na && nb) {
      long long x = Number(pa[i]), y = Number(pb[i]);
      if (x != y) return x < y ? -1 : 1;
    } else if (na != nb) {
      // A numeric field ranks below a textual one, so 1.0.0-1 is older than 1.0.0-beta.
      return na ? -1 : 1;
    } else if (int c = pa[i].compare(pb[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (pa.size() == pb.size()) return 0;
  // With all shared fields equal, the longer list is newer: rc.1 comes after rc.
  return pa.size() < pb.size() ? -1 : 1;
}

namespace {

// The listed versions of the platform folder, newest first; nullopt when
// the folder does not exist.
base::Result<std::optional<std::vector<std::string>>> Versions(const base::ContextPtr& ctx,
                                                               const std::string& base_url) {
  auto list = ListDir(ctx, base_url + "/" + kPlatformDir + "/");
  // Passes on both the error and the missing folder, so the sort below has a list to work on.
  if (!list || !*list) return list;
  std::stable_sort(
      (*list)->begin(), (*list)->end(),
      [](const std::string& x, const std::string& y) { return CompareVersions(x, y) > 0; });
  // Names that are not versions compare as 0 and end up behind the real ones; ties keep the order
  // of the listing.
  return list;
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Returns the newest version that really contains the program, without comparing it to the running
// one. If 1.3.0 lists no qx but 1.2.0 does, the result is 1.2.0. Nothing published is nullopt, not
// an error.
base::Result<std::optional<Release>> Check(const base::ContextPtr& ctx,
                                           const std::string& base_url) {
  auto top = ListDir(ctx, base_url + "/");
  if (!top) return base::Fail(top.error());
  if (!*top || !Contains(**top, kPlatformDir)) return std::optional<Release>();
  auto versions = Versions(ctx, base_url);
  if (!versions) return base::Fail(versions.error());
  if (!*versions) return std::optional<Release>();
  for (const auto& v : **versions) {
    std::string folder = base_url + "/" + kPlatformDir + "/" + v;
    auto files = ListDir(ctx, folder + "/");
    // Must come before the skip below, which would otherwise treat a cancelled request as an
    // unreadable folder and end by reporting that no release exists.
    if (ctx->Done()) return base::Fail(ctx->Err());
    // A version folder that cannot be read is skipped like one without qx.
    if (!files || !*files || !Contains(**files, "qx")) continue;
    return std::optional<Release>(Release{v, folder + "/qx"});
  }
  return std::optional<Release>();
}

base::Result<std::string> CurrentExe() {
  auto path = base::ExecutablePath();
  if (!path || path->empty()) return base::Fail("cannot find executable path");
  std::string p = *path;
  if (p[0] != '/') p = base::AbsPath(p);
  char buf[PATH_MAX];
  // Symbolic links are resolved because a rename onto a link's name replaces the link, not the
  // program it points to. If that fails, the unresolved path is returned.
  if (realpath(p.c_str(), buf)) return std::string(buf);
  return p;
}

// Returns the key as 32 raw bytes, the form VerifyEd25519 takes. A non-empty environment variable
// replaces the built-in key, and a malformed one is an error rather than a reason to fall back.
base::Result<std::string> ReleaseKey() {
  const char* env = std::getenv("KIV_RELEASE_PUBKEY");
  bool from_env = env && *env;
  std::string hex(base::TrimSpace(from_env ? env : kBuiltinKey));
  if (hex.empty()) {
    return base::Fail(
        "此构建没有内置发布公钥，无法校验下载内容，拒绝安装（可用 KIV_RELEASE_PUBKEY "
        "指定 Ed25519 公钥，64 位十六进制）");
  }
  auto key = HexDecode(hex);
  if (!key || key->size() != 32) {
    return base::Fail(std::string(from_env ? "KIV_RELEASE_PUBKEY" : "内置发布公钥") +
                      " 不是 64 位十六进制的 Ed25519 公钥");
  }
  return *key;
}

// Reads the sha256sum format: 64 hex digits, two spaces or a space and an asterisk, then the name.
// One malformed line fails the whole list.
base::Result<Sums> ParseSums(std::string_view text) {
  Sums sums;
  for (std::string_view line : base::Split(text, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // 64 digits and 2 separator characters make 66. The length is tested first, so the substr
    // calls stay in range.
    if (line.size() < 66 || !HexDecode(line.substr(0, 64)) ||
        (line.substr(64, 2) != "  " && line.substr(64, 2) != " *")) {
      return base::Fail("SHA256SUMS: 无法解析的行 " + base::Quote(base::ClipRunes(line, 80)));
    }
    std::string name(line.substr(66));
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    sums.emplace(std::move(name), base::ToLowerAscii(line.substr(0, 64)));
  }
  return sums;
}

base::Result<Sums> FetchSums(const base::ContextPtr& ctx, const std::string& version_url,
                             const std::string& key) {
  auto text = FetchSmall(ctx, version_url + "/SHA256SUMS");
  if (!text) return base::Fail(base::Wrap(text.error(), "读取校验和"));
  auto sig = FetchSmall(ctx, version_url + "/SHA256SUMS.sig");
  if (!sig) return base::Fail(base::Wrap(sig.error(), "读取校验和签名"));
  // The signature covers the exact bytes received, so it is checked before any parsing; the sums
  // inside mean nothing until it holds.
  if (!VerifyEd25519(key, *text, *sig)) {
    return base::Fail("SHA256SUMS 的签名无效（不是发布密钥签署的），拒绝安装");
  }
  return ParseSums(*text);
}

// Leaves the target untouched on any failure before the rename. The caller vouches for
// want_sha256, which here comes from the signed list through SumFor.
base::Status Install(const base::ContextPtr& ctx, const std::string& url, const std::string& target,
                     std::string_view want_sha256, const Progress& progress) {
  if (auto st = CheckTransport(url); !st) return st;
  if (!HexDecode(want_sha256) || want_sha256.size() != 64) {
    return base::Fail("没有 " + base::Basename(target) + " 的有效校验和，拒绝安装");
  }
  const std::string dir = base::Dirname(target), name = base::Basename(target);
  // The temporary file, the rename and the cleanup all work relative to this descriptor, so they
  // stay in the same folder even if its path changes meanwhile.
  base::UniqueFd dfd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return base::Fail(base::PathError("open", dir, errno));
  mode_t mode = 0755;
  struct stat st {};
  // An existing target passes on its permission bits, without setuid, setgid or sticky; a new file
  // gets 0755.
  if (fstatat(dfd.get(), name.c_str(), &st, 0) == 0) mode = st.st_mode & 0777;

  // Lives beside the target because a rename cannot cross file systems. The random part keeps
  // parallel installs apart.
  const std::string tmp = "." + name + ".new-" + base::RandomHex(8);
  // O_EXCL refuses a name that already exists, and mode 0600 keeps the unfinished file private
  // until fchmod.
  base::UniqueFd fd(
      openat(dfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Fail(base::PathError("create", base::JoinPath(dir, tmp), errno));
  bool keep = false;
  // Removes the temporary file on each return until keep is set. It holds dfd's number and
  // references to tmp and keep, so it must be declared after them and is destroyed before the
  // folder is closed.
  struct Cleanup {
    int dir;
    const std::string& name;
    bool& keep;
    ~Cleanup() {
      if (!keep) unlinkat(dir, name.c_str(), 0);
    }
  } cleanup{dfd.get(), tmp, keep};

  Sha256 hash;
  std::string buf;
  buf.reserve(kChunk);
  // A total of -1 means the server gave no usable length; progress receives it as such.
  int64_t done = 0, total = -1;
  // The callbacks can only answer true or false, so they leave the reason here for the code after
  // Stream.
  base::Error failure;
  auto flush = [&]() -> bool {
    size_t off = 0;
    while (off < buf.size()) {
      // write may take only part of the buffer, so the loop goes on from the offset reached.
      ssize_t n = write(fd.get(), buf.data() + off, buf.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = base::PathError("write", target, errno);
        return false;
      }
      off += static_cast<size_t>(n);
    }
    buf.clear();
    // done counts bytes received, which can be ahead of the bytes written when one chunk spans
    // several buffers.
    if (progress) progress(done, total);
    return true;
  };
  auto on_head = [&](const base::HttpResponse& head) {
    if (auto ok = CheckTransport(head.url); !ok) {
      failure = ok.error();
      return false;
    }
    if (head.status != 200) {
      failure = base::Error(base::RedactUrl(url) + ": HTTP " + std::to_string(head.status));
      return false;
    }
    if (auto len = base::ParseInt(head.Header("Content-Length")); len && *len >= 0) {
      total = *len;
      if (total > kMaxDownloadBytes) {
        failure = base::Error(base::RedactUrl(url) + ": 文件过大（" + std::to_string(total) +
                              " 字节，上限 512 MiB）");
        return false;
      }
    }
    return true;
  };
  auto on_body = [&](std::string_view chunk) {
    done += static_cast<int64_t>(chunk.size());
    // Counted as data arrives, because the length may be absent or lower than what is sent.
    if (done > kMaxDownloadBytes || (total >= 0 && done > total)) {
      failure = base::Error(base::RedactUrl(url) + ": 文件过大（超过 " +
                            (total >= 0 ? std::to_string(total) + " 字节" : "512 MiB") + "）");
      return false;
    }
    hash.Update(chunk);
    while (!chunk.empty()) {
      // Never fills buf beyond kChunk. With 60 KiB buffered and a 10 KiB chunk, 4 KiB are taken,
      // the buffer is flushed, and the other 6 KiB start the next one.
      size_t take = std::min(chunk.size(), kChunk - buf.size());
      buf.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (buf.size() == kChunk && !flush()) return false;
    }
    return true;
  };
  auto head = base::DefaultHttpClient().Stream(ctx, Get(url), on_body, on_head);
  if (!head) return base::Fail(head.error());
  if (failure) return base::Fail(failure);
  // Writes the last, partly filled buffer, which on_body leaves behind.
  if (!buf.empty() && !flush()) return base::Fail(failure);
  if (total >= 0 && done != total) {
    return base::Fail(base::RedactUrl(url) + ": 传输中断（收到 " + std::to_string(done) + "/" +
                      std::to_string(total) + " 字节）");
  }
  // The digest covers the bytes as received, and a mismatch returns while the data is still only
  // in the temporary file.
  if (std::string got = hash.HexDigest(); got != base::ToLowerAscii(want_sha256)) {
    return base::Fail(name + " 的 SHA-256 与签名的校验和不符（" + got + "），拒绝安装");
  }
  // The data reaches the disk before the rename makes it the program, so a
  // crash cannot leave an empty file in place of a working one.
  if (fchmod(fd.get(), mode) != 0) return base::Fail(base::PathError("chmod", target, errno));
  if (fsync(fd.get()) != 0) return base::Fail(base::PathError("sync", target, errno));
  // release gives up ownership so that UniqueFd does not close the number again; close is checked
  // because some file systems report write errors only here.
  if (close(fd.release()) != 0) return base::Fail(base::PathError("close", target, errno));
  // The rename swaps the name in one step: others see the old file or the new one, and a program
  // already running keeps its old file.
  if (renameat(dfd.get(), tmp.c_str(), dfd.get(), name.c_str()) != 0) {
    return base::Fail(base::PathError("rename", target, errno));
  }
  keep = true;
  return base::Ok();
}

namespace {

// The sum the signed list gives for `name`, or an error naming the file.
base::Result<std::string> SumFor(const Sums& sums, const std::string& name) {
  auto it = sums.find(name);
  if (it == sums.end()) return base::Fail("SHA256SUMS 中没有 " + name + "，拒绝安装");
  return it->second;
}

}  // namespace

base::Status InstallRelease(const base::ContextPtr& ctx, const Release& release,
                            const std::string& target, const Progress& progress) {
  auto key = ReleaseKey();
  if (!key) return base::Fail(key.error());
  std::string_view url = release.url;
  // The version folder is found by cutting "/qx" off: ".../1.2.0/qx" becomes ".../1.2.0", where
  // the sums lie.
  if (url.size() < 3 || url.substr(url.size() - 3) != "/qx") {
    return base::Fail("发布地址不是 qx 文件: " + base::RedactUrl(url));
  }
  auto sums = FetchSums(ctx, std::string(url.substr(0, url.size() - 3)), *key);
  if (!sums) return base::Fail(sums.error());
  auto sum = SumFor(*sums, "qx");
  if (!sum) return base::Fail(sum.error());
  return Install(ctx, release.url, target, *sum, progress);
}

// An explicit version must have plugins, or the call fails. Without one the versions are searched
// in turn, and finding none gives nullopt.
base::Result<std::optional<PluginRelease>> ProbePlugins(const base::ContextPtr& ctx,
                                                        const std::string& base_url,
                                                        std::string version,
                                                        std::string_view own_version) {
  auto plugins_of = [&](const std::string& v) {
    return ListDir(ctx, base_url + "/" + kPlatformDir + "/" + v + "/plugins/");
  };
  auto release = [&](const std::string& v, std::vector<std::string> files) {
    return std::optional<PluginRelease>(PluginRelease{base_url, kPlatformDir, v, std::move(files)});
  };
  if (!version.empty()) {
    if (version[0] == 'v') version.erase(0, 1);
    // The version goes into the URL as one component, so it meets the same rule as names from a
    // listing.
    if (!IsSafeName(version)) {
      return base::Fail("版本号不合法: " + base::Quote(version));
    }
    auto files = plugins_of(version);
    if (!files) return base::Fail(files.error());
    if (!*files || (*files)->empty()) return base::Fail("版本 " + version + " 没有插件产物");
    return release(version, std::move(**files));
  }
  auto versions = Versions(ctx, base_url);
  if (!versions) return base::Fail(versions.error());
  if (!*versions) return std::optional<PluginRelease>();
  std::vector<std::string> order;
  // The program's own version is tried first so that plugins match it, even if they are not the
  // newest. It may appear again in the list, which costs at most one repeated request.
  if (!own_version.empty() && own_version != "dev") order.emplace_back(own_version);
  order.insert(order.end(), (*versions)->begin(), (*versions)->end());
  for (const auto& v : order) {
    auto files = plugins_of(v);
    if (ctx->Done()) return base::Fail(ctx->Err());
    // An unreadable or empty plugin folder only moves the search to the next version.
    if (files && *files && !(*files)->empty()) return release(v, std::move(**files));
  }
  return std::optional<PluginRelease>();
}

// The prefix and the suffix are optional on both sides, so "foo" matches "kiv-foo.exe".
bool PluginNameMatches(std::string_view requested, std::string_view file) {
  auto bare = [](std::string_view s) {
    if (s.rfind("kiv-", 0) == 0) s.remove_prefix(4);
    if (s.size() >= 4 && s.substr(s.size() - 4) == ".exe") s.remove_suffix(4);
    return s;
  };
  return bare(requested) == bare(file);
}

// Returns the paths written, in the order chosen; no names means every plugin of the release. The
// first failure ends the call, and plugins installed before it stay on disk.
base::Result<std::vector<std::string>> Download(const base::ContextPtr& ctx,
                                                const PluginRelease& rel,
                                                const std::vector<std::string>& names,
                                                const std::string& dir,
                                                const FileProgress& progress) {
  std::vector<std::string> chosen;
  if (names.empty()) {
    chosen = rel.files;
  } else {
    for (const auto& n : names) {
      auto it = std::find_if(rel.files.begin(), rel.files.end(),
                             [&](const std::string& f) { return PluginNameMatches(n, f); });
      if (it == rel.files.end()) {
        return base::Fail("没有名为 " + base::Quote(n) +
                          " 的插件（可下载: " + base::Join(rel.files, "、") + "）");
      }
      // Two requests can mean one file, such as "foo" and "kiv-foo"; it is downloaded once.
      if (!Contains(chosen, *it)) chosen.push_back(*it);
    }
  }
  // The key and the signed list come before anything touches the disk.
  auto key = ReleaseKey();
  if (!key) return base::Fail(key.error());
  auto sums = FetchSums(ctx, rel.VersionURL(), *key);
  if (!sums) return base::Fail(sums.error());
  if (auto st = base::MkdirAll(dir, 0755); !st) return base::Fail(st.error());
  std::vector<std::string> installed;
  for (const auto& file : chosen) {
    std::string target = base::JoinPath(dir, file);
    // The list names files relative to the version folder, hence the "plugins/" prefix that the
    // local name lacks.
    auto sum = SumFor(*sums, "plugins/" + file);
    base::Status st = sum ? Install(ctx, rel.FileURL(file), target, *sum,
                                    [&](int64_t done, int64_t total) {
                                      if (progress) progress(file, done, total);
                                    })
                          : base::Status(base::Fail(sum.error()));
    if (!st)
      return base::Fail(
          base::WrapWithText(st.error(), "下载 " + file + " 失败: " + st.error().Message()));
    installed.push_back(std::move(target));
  }
  return installed;
}

}  // namespace qx::selfupdate

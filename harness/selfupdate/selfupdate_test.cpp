/*
 * Checks version ordering, index parsing, the transport rule and the install path, the last
 * against a fake download server on a temporary folder. The pure functions run through tables of
 * inputs and expected results. The other tests use a fixture that builds a signed release tree,
 * serves it, exports the public key through the environment and puts an old program in place. They
 * then judge both the returned result and what is left on disk. The key lives in the process
 * environment, so fixture tests in one process have to run one after another.
 */
#include "harness/selfupdate/selfupdate.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/fakedownload/fake_download.h"

namespace qx::selfupdate {
namespace {

using Names = std::vector<std::string>;

TEST(CompareVersions, ReleaseOrder) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // A missing main element counts as 0, so "1.0" equals "1.0.0". The last row has a 20-digit
  // element, which does not fit 64 bits; if it were read as 0 on overflow, the row would give -1
  // instead of 1.
  const Case cases[] = {
      {"1.0.0", "1.0.0", 0},
      {"1.0", "1.0.0", 0},
      {"1.10.0", "1.9.9", 1},
      {"0.0.1-alpha.9", "0.0.1-alpha.29", -1},  // numbers compare as numbers
      {"0.0.1", "0.0.1-alpha.29", 1},           // a release above its pre-releases
      {"0.0.1-rc.1", "0.0.1", -1},
      {"0.0.2-alpha.1", "0.0.1", 1},  // the main part wins whatever follows
      {"0.1.0-alpha", "0.0.9-zeta.99", 1},
      {"1.0.0-alpha", "1.0.0-beta", -1},          // words as strings
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // a number below a word
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},       // more elements above fewer
      {"1.0.0-alpha.1", "1.0.0-alpha.1", 0},
      {"1.x.3", "1.0.3", 0},  // a non-numeric main element counts as 0
      {"2", "10", -1},
      {"99999999999999999999.0", "1.0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, which catches an order that depends on the
    // argument position. For equal versions -0 is still 0.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ParseIndex, KeepsOnlySingleComponents) {
  // Built in three pieces because a literal with a NUL inside, converted as a C string, would end
  // at that byte and the case would test nothing.
  std::string nul_name = std::string("<a href=\"x") + '\0' + "y\">";
  struct Case {
    std::string body;
    Names want;
  };
  // "1.0/" is expected without its slash, while "../" is dropped. The last row shows how literal
  // the match is: an upper-case tag, two spaces, single quotes and a missing closing quote each
  // yield no name.
  const std::vector<Case> cases = {
      {R"(<a href="../">..</a><a href="1.0/">1.0/</a><a href="qx">qx</a>)", {"1.0", "qx"}},
      {R"(<a href="?C=N;O=D">sort</a><a href="/abs">x</a><a href="">e</a>)", {}},
      {R"(<a href="../../etc/passwd"><a href="a/b"><a href="a\b"><a href="..">)", {}},
      {R"(<a href="x..y"><a href="."><a href="ok">)", {"ok"}},
      {nul_name + "<a href=\"ok\">", {"ok"}},
      {"<a href=\"line\nbreak\"><a href=\"ok\">", {"ok"}},
      {R"(<A HREF="upper"><a  href="two"><a href='single'><a href="open)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIndex(c.body), c.want) << c.body;
}

TEST(CheckTransport, HttpsOrLoopbackOnly) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.com/kiv-harness", true},
      {"HTTPS://example.com/x", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost:9/x", true},
      {"http://[::1]:9/x", true},
      {"http://example.com/x", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://127.0.0.1@evil.example/x", false},
      {"http://evil.example#@127.0.0.1/", false},
      {"http://[::2]/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(CheckTransport(c.url)), c.ok) << c.url;
}

std::string MakeTemp() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal. The returned pointer refers to this same buffer and is copied into the
  // string before the array goes away.
  char tmpl[] = "/tmp/qx-selfupdate-XXXXXX";
  return mkdtemp(tmpl);
}

// Sorts the names because readdir gives no fixed order and the tests compare with literal lists.
// Hidden files are included, so a leftover temporary file shows up whatever its name. A folder
// that cannot be opened gives an empty list.
Names Listing(const std::string& dir) {
  Names out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The ASSERT macros need a function returning void, and they leave just this helper: after a
// failure here the calling test is marked failed but keeps running.
void Put(const std::string& path, const std::string& data) {
  ASSERT_TRUE(base::MkdirAll(base::Dirname(path), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, data, 0755));
}

// A download server with three releases: 0.0.2 (newest, no qx), 0.0.1-alpha.29
// (qx and two plugins) and 0.0.1-alpha.9 (qx and one plugin), signed with a
// key made for the test and trusted through KIV_RELEASE_PUBKEY.
class ReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = MakeTemp();
    root_ = tmp_ + "/srv";
    // The key must exist before the signing loop below, and the files must be written before it
    // too. A test that changes a file afterwards therefore has a list that no longer fits, which
    // several cases rely on.
    key_ = testing::GenerateSigningKey();
    Put(Ver("0.0.2") + "/notes.txt", "soon\n");
    Put(Ver("0.0.1-alpha.29") + "/qx", kNewProgram);
    Put(Ver("0.0.1-alpha.29") + "/plugins/kiv-foo", "#!/bin/sh\necho foo 29\n");
    Put(Ver("0.0.1-alpha.29") + "/plugins/bar", "#!/bin/sh\necho bar 29\n");
    Put(Ver("0.0.1-alpha.9") + "/qx", "old release\n");
    Put(Ver("0.0.1-alpha.9") + "/plugins/kiv-foo", "#!/bin/sh\necho foo 9\n");
    for (const char* v : {"0.0.2", "0.0.1-alpha.29", "0.0.1-alpha.9"}) {
      ASSERT_TRUE(testing::SignRelease(Ver(v), key_));
    }
    server_ = std::make_unique<testing::DownloadServer>(root_);
    ASSERT_TRUE(server_->Start());
    setenv("KIV_RELEASE_PUBKEY", key_.public_hex.c_str(), 1);

    // The "installed program": a copy in a folder of its own, mode 0750.
    target_ = tmp_ + "/bin/qx";
    Put(target_, kOldProgram);
    // Put writes with 0755, which is also the default for a target that does not exist yet.
    // Changing to 0750 lets the tests tell preserved bits from that default.
    ASSERT_EQ(chmod(target_.c_str(), 0750), 0);
  }
  // Also called by hand between cases in UnverifiableDownloadsAreRefused, so it has to leave
  // things ready for another SetUp. The server stops before the folder it serves is removed.
  void TearDown() override {
    unsetenv("KIV_RELEASE_PUBKEY");
    server_.reset();
    std::system(("rm -rf " + tmp_).c_str());
  }

  std::string Ver(const std::string& v) const { return root_ + "/linux/" + v; }
  // Hides the namespace function Base() inside the fixture, so the tests get the fake server's
  // address and not the configured download base.
  std::string Base() const { return server_->URL(); }
  Release Newest() const { return {"0.0.1-alpha.29", Base() + "/linux/0.0.1-alpha.29/qx"}; }

  // The installed program is as it was and nothing else is in its folder.
  void ExpectTargetUntouched() {
    // The content, the mode and the folder listing are checked separately: the listing is what
    // reveals a temporary file left beside the target.
    EXPECT_EQ(*base::ReadFile(target_), kOldProgram);
    struct stat st {};
    ASSERT_EQ(stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(Listing(tmp_ + "/bin"), Names{"qx"});
  }

  // Both programs are 19 bytes long, so a size check could not tell whether the target was
  // replaced; the tests compare the text.
  static constexpr const char* kOldProgram = "#!/bin/sh\necho old\n";
  static constexpr const char* kNewProgram = "#!/bin/sh\necho new\n";
  std::string tmp_, root_, target_;
  testing::SigningKey key_;
  std::unique_ptr<testing::DownloadServer> server_;
};

TEST_F(ReleaseTest, CheckFindsNewestFolderWithProgram) {
  auto ctx = base::Background();
  // The result has two layers: the outer one fails on an error, the inner one is empty when there
  // is no release. 0.0.2 is the highest version but holds no qx, so the search must go on to
  // alpha.29, which beats alpha.9 because 29 and 9 compare as numbers.
  auto r = Check(ctx, Base());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "0.0.1-alpha.29");
  EXPECT_EQ((*r)->url, Newest().url);

  // A server without the platform folder, and one without anything, have
  // no release; neither is an error.
  for (const std::string& base : {Base() + "/linux/0.0.2", Base() + "/missing"}) {
    auto none = Check(ctx, base);
    ASSERT_TRUE(none) << none.error().Message();
    EXPECT_FALSE(*none) << base;
  }
  auto list = ListDir(ctx, Base() + "/linux/nope/");
  ASSERT_TRUE(list);
  EXPECT_FALSE(*list);
}

TEST_F(ReleaseTest, UpdateReplacesProgramKeepingBits) {
  std::vector<std::pair<int64_t, int64_t>> calls;
  auto st = InstallRelease(base::Background(), Newest(), target_,
                           [&](int64_t done, int64_t total) { calls.emplace_back(done, total); });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*base::ReadFile(target_), kNewProgram);
  struct stat s {};
  ASSERT_EQ(stat(target_.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0750u);
  EXPECT_EQ(Listing(tmp_ + "/bin"), Names{"qx"});
  int64_t size = static_cast<int64_t>(std::string(kNewProgram).size());
  ASSERT_FALSE(calls.empty());
  // The last progress call must report the full size as both done and total, here 19 and 19, which
  // also shows that the announced length was passed on.
  EXPECT_EQ(calls.back(), std::make_pair(size, size));
}

TEST_F(ReleaseTest, UnverifiableDownloadsAreRefused) {
  // Each case starts from a fresh server and folder (SetUp), so the paths
  // are looked up when the case runs.
  auto v29 = [this] { return Ver("0.0.1-alpha.29"); };
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string base;  // empty: the fake server
    const char* want;  // part of the error
  };
  const std::vector<Case> cases = {
      {"bad sum", [&] { Put(v29() + "/qx", "#!/bin/sh\necho evil\n"); }, "", "SHA-256"},
      {"missing sum",
       [&] {
         // The empty list gets a valid signature by the right key, so the install gets past the
         // signature check and fails on the absent qx entry.
         Put(v29() + "/SHA256SUMS", "");
         Put(v29() + "/SHA256SUMS.sig", testing::Sign(key_, ""));
       },
       "", "SHA256SUMS 中没有 qx"},
      {"sums changed after signing",
       [&] {
         // The sum is recomputed for the changed program, so the list and the file agree and the
         // old signature is the one thing that does not fit.
         Put(v29() + "/qx", "#!/bin/sh\necho evil\n");
         Put(v29() + "/SHA256SUMS", testing::FileSha256(v29() + "/qx") + "  qx\n");
       },
       "", "签名无效"},
      {"signed by another key",
       [&] {
         auto other = testing::GenerateSigningKey();
         ASSERT_TRUE(testing::SignRelease(v29(), other));
       },
       "", "签名无效"},
      {"no signature", [&] { ASSERT_EQ(unlink((v29() + "/SHA256SUMS.sig").c_str()), 0); }, "",
       "HTTP 404"},
      {"malformed key", [&] { setenv("KIV_RELEASE_PUBKEY", "abcd", 1); }, "", "KIV_RELEASE_PUBKEY"},
      {"plain http to a remote host", [] {}, "http://192.0.2.1:9", "只接受 https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    // Taken after spoil and anew for each case, because SetUp starts another server and its
    // address may differ.
    Release rel = Newest();
    if (!c.base.empty()) rel.url = c.base + "/linux/0.0.1-alpha.29/qx";
    auto st = InstallRelease(base::Background(), rel, target_, nullptr);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
    ExpectTargetUntouched();
    // The fixture is rebuilt by hand because gtest does it once per test, not per case.
    // ExpectTargetUntouched must come first, since TearDown deletes the target. SetUp also puts
    // the good key back after the "malformed key" case, and the last round leaves a complete
    // fixture for gtest's own TearDown.
    TearDown();
    SetUp();
  }
}

TEST_F(ReleaseTest, NoKeyRefuses) {
  unsetenv("KIV_RELEASE_PUBKEY");
  // Unsetting the variable leaves no key unless the build carries one, in which case this refusal
  // cannot be provoked.
  if (ReleaseKey()) GTEST_SKIP() << "this build has a release key built in";
  auto st = InstallRelease(base::Background(), Newest(), target_, nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("没有内置发布公钥"), std::string::npos);
  ExpectTargetUntouched();
}

TEST_F(ReleaseTest, TruncatedOrMissingDownloadLeavesNothing) {
  // A sum that matches nothing the server sends, and a file the server lacks.
  auto st = Install(base::Background(), Newest().url, target_, std::string(64, 'a'), nullptr);
  ASSERT_FALSE(st);
  ExpectTargetUntouched();
  // The sum passed is a real one, so the failure can be put down to the absent file alone.
  st = Install(base::Background(), Base() + "/linux/0.0.2/qx", target_,
               testing::FileSha256(Ver("0.0.1-alpha.29") + "/qx"), nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("HTTP 404"), std::string::npos);
  ExpectTargetUntouched();
  // An announced length over the cap is refused before the body (a sparse
  // file: the server would send zeros).
  const std::string huge = Ver("0.0.2") + "/huge";
  Put(huge, "");
  // Extends the empty file to 536870913 bytes, one more than the cap of 512 * 1048576, without
  // writing that much to disk.
  ASSERT_EQ(truncate(huge.c_str(), kMaxDownloadBytes + 1), 0);
  st = Install(base::Background(), Base() + "/linux/0.0.2/huge", target_, std::string(64, 'a'),
               nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("文件过大"), std::string::npos) << st.error().Message();
  ExpectTargetUntouched();
}

TEST_F(ReleaseTest, ProbePluginsChoosesVersion) {
  auto ctx = base::Background();
  struct Case {
    std::string version, own;
    std::string want;  // empty: none
  };
  // An own version of "dev" names no release, so the search starts with the newest. An own version
  // that the server lacks falls through to the same search and is not an error.
  const std::vector<Case> cases = {
      {"", "dev", "0.0.1-alpha.29"},           // newest with plugins (0.0.2 has none)
      {"", "0.0.1-alpha.9", "0.0.1-alpha.9"},  // the program's own version first
      {"", "0.0.3", "0.0.1-alpha.29"},         // own version absent on the server
      {"v0.0.1-alpha.9", "dev", "0.0.1-alpha.9"},
  };
  for (const auto& c : cases) {
    auto r = ProbePlugins(ctx, Base(), c.version, c.own);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->version, c.want);
  }
  // The folder 0.0.2 exists but has no plugins. Since this version was asked for by name, the
  // outcome is an error and not an empty result.
  auto r = ProbePlugins(ctx, Base(), "0.0.2", "dev");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "版本 0.0.2 没有插件产物");
  r = ProbePlugins(ctx, Base(), "../../x", "dev");
  EXPECT_FALSE(r);
  // One level too deep, so there is no platform folder below it; without a requested version that
  // is an empty result.
  r = ProbePlugins(ctx, Base() + "/linux", "", "dev");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(PluginNameMatches, DropsPrefixAndSuffix) {
  // Both names are reduced before comparing, so "kiv-foo.exe" and "foo" both become "foo". The
  // rest must be equal as a whole: "fo" is no match, and the "-kiv" at the end of "foo-kiv" stays.
  EXPECT_TRUE(PluginNameMatches("kiv-foo.exe", "foo"));
  EXPECT_TRUE(PluginNameMatches("kiv-foo.exe", "kiv-foo"));
  EXPECT_TRUE(PluginNameMatches("foo", "kiv-foo.exe"));
  EXPECT_FALSE(PluginNameMatches("fo", "kiv-foo"));
  EXPECT_FALSE(PluginNameMatches("kiv-foo", "foo-kiv"));
}

TEST_F(ReleaseTest, DownloadPlugins) {
  auto ctx = base::Background();
  PluginRelease rel{Base(), "linux", "0.0.1-alpha.29", {"bar", "kiv-foo"}};
  std::string dir = tmp_ + "/home/plugins";

  auto one = Download(ctx, rel, {"foo.exe"}, dir, nullptr);
  ASSERT_TRUE(one) << one.error().Message();
  // The file is stored under the server's name "kiv-foo", not under the requested "foo.exe".
  EXPECT_EQ(*one, Names{dir + "/kiv-foo"});
  EXPECT_EQ(Listing(dir), Names{"kiv-foo"});
  struct stat st {};
  ASSERT_EQ(stat((dir + "/kiv-foo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  Names seen;
  // An empty name list means the whole release. The callback runs per chunk, so repeats of the
  // same file are folded and what remains is the order of the files.
  auto all = Download(ctx, rel, {}, dir, [&](const std::string& f, int64_t, int64_t) {
    if (seen.empty() || seen.back() != f) seen.push_back(f);
  });
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, (Names{dir + "/bar", dir + "/kiv-foo"}));
  EXPECT_EQ(seen, (Names{"bar", "kiv-foo"}));
  EXPECT_EQ(*base::ReadFile(dir + "/bar"), "#!/bin/sh\necho bar 29\n");

  auto unknown = Download(ctx, rel, {"baz"}, dir, nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "没有名为 \"baz\" 的插件（可下载: bar、kiv-foo）");

  // A plugin changed on the server after signing stops the download and
  // keeps the installed copy.
  Put(Ver("0.0.1-alpha.29") + "/plugins/bar", "#!/bin/sh\necho evil\n");
  auto bad = Download(ctx, rel, {"bar"}, dir, nullptr);
  ASSERT_FALSE(bad);
  // rfind with position 0 can match at the start only, so this tests that the message begins with
  // the plugin's name.
  EXPECT_EQ(bad.error().Message().rfind("下载 bar 失败: ", 0), 0u) << bad.error().Message();
  EXPECT_EQ(*base::ReadFile(dir + "/bar"), "#!/bin/sh\necho bar 29\n");
  EXPECT_EQ(Listing(dir), (Names{"bar", "kiv-foo"}));
}

TEST_F(ReleaseTest, HostileIndexNamesAreNeverFetched) {
  // The plugins page links outside its folder; only the plain name is
  // offered, so nothing can land outside the plugin folder.
  Put(Ver("0.0.1-alpha.29") + "/plugins/index.html",
      R"(<a href="../qx">x</a><a href="..%2F..%2Fevil">y</a><a href="/etc/passwd">z</a>)"
      R"(<a href="bar">bar</a>)");
  // The names come from the page written above, while the signed list still covers bar, so the
  // download below can succeed.
  auto r = ProbePlugins(base::Background(), Base(), "0.0.1-alpha.29", "dev");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->files, Names{"bar"});
  std::string dir = tmp_ + "/home/plugins";
  auto all = Download(base::Background(), **r, {}, dir, nullptr);
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Listing(dir), Names{"bar"});
  // Lists the parent folder too, where a name beginning with "../" would have landed.
  EXPECT_EQ(Listing(tmp_ + "/home"), Names{"plugins"});
}

}  // namespace
}  // namespace qx::selfupdate

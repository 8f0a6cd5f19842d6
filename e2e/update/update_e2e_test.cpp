// qx update and qx plugins download as a new user runs them: a released qx
// (version 0.0.1) in a folder of its own, a local release folder served on
// loopback with releases signed by a key made for the run.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/fakedownload/fake_download.h"
#include "testing/qxrun/qx_run.h"

namespace qx {
namespace {

using testrun::ProgramRun;
using Names = std::vector<std::string>;

// QX_TESTS_DIR wins when it is set; otherwise the folder of the running test executable is
// searched for the qx-release-fixture program.
std::string TestsDir() {
  const char* d = std::getenv("QX_TESTS_DIR");
  return d ? d : base::Dirname(*base::ExecutablePath());
}

// The environment with one variable set to a new value.
std::vector<std::string> With(std::vector<std::string> env, const std::string& kv) {
  // The key keeps its '=', so "KIV_RELEASE_PUBKEY=00" gives "KIV_RELEASE_PUBKEY=" and a longer
  // variable name that begins the same way does not match.
  std::string key = kv.substr(0, kv.find('=') + 1);
  // Old entries go before the new one is appended, so the program sees one definition and the
  // result does not hang on which duplicate it would pick.
  std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
  env.push_back(kv);
  return env;
}

// Directory listings are compared through this where two names are expected, so the tests do not
// depend on the order in which the folder is read.
Names Sorted(Names v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Keeps one temporary tree per test: srv is the folder the server offers, app holds the installed
// program and home the user's settings and plugins. Tests change files under srv directly, and the
// running server then offers the changed content.
class UpdateE2E : public ::testing::Test {
 protected:
  // RefusalsLeaveProgramInPlace also calls this by hand before each case, so it must work on a
  // tree already in use: files are rewritten at the same paths, and the key, server and installed
  // program are replaced.
  void SetUp() override {
    qx_ = testrun::BinDir() + "/qx";
    released_ = TestsDir() + "/qx-release-fixture";
    key_ = testing::GenerateSigningKey();
    // Small stand-ins on the server: what matters is which one lands, and
    // that the landed one runs.
    Release("0.0.1", "#!/bin/sh\necho release 0.0.1\n");
    Release("0.0.2", "#!/bin/sh\necho release 0.0.2\n");
    // Signing comes after both releases are written, because a file changed later no longer
    // matches its signed checksum.
    Sign();
    server_ = std::make_unique<testing::DownloadServer>(tree_.Join("srv"));
    ASSERT_TRUE(server_->Start());
    Reinstall();
  }

  // Each script prints its own version, so running an installed file tells which release it came
  // from. One plugin has the kiv- prefix and one has not, which lets PluginsDownload ask for "foo"
  // and get kiv-foo.
  void Release(const std::string& v, const std::string& program) {
    tree_.Write("srv/linux/" + v + "/qx", program, 0755);
    tree_.Write("srv/linux/" + v + "/plugins/kiv-foo", "#!/bin/sh\necho foo " + v + "\n", 0755);
    tree_.Write("srv/linux/" + v + "/plugins/bar", "#!/bin/sh\necho bar " + v + "\n", 0755);
  }
  // Signs both releases, with the fixture's own key when none is passed. Passing another key
  // leaves Env() announcing key_, so the signatures no longer fit the public key that qx is given.
  void Sign(const testing::SigningKey* key = nullptr) {
    for (const char* v : {"0.0.1", "0.0.2"}) {
      ASSERT_TRUE(
          testing::SignRelease(tree_.Join(std::string("srv/linux/") + v), key ? *key : key_));
    }
  }
  // The released program, installed by the user with mode 0750.
  void Reinstall() {
    // Puts the 0.0.1 program back over whatever an earlier update left at this path, which lets a
    // loop start each case from the same state.
    installed_ = tree_.Write("app/qx", *base::ReadFile(released_), 0750);
    // The mode is set explicitly because the umask can narrow the one asked for at creation, and
    // later checks compare it with exactly 0750.
    ASSERT_EQ(chmod(installed_.c_str(), 0750), 0);
  }

  // KIV_RELEASE_PUBKEY must stay last, since WithoutKeyOrVersionNothingIsFetched removes it with
  // pop_back. The values come from the current server_ and key_, so an environment built before
  // another SetUp is out of date.
  std::vector<std::string> Env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + tree_.Join("home"), "KIV_HOME=" + Home(),
            "KIV_DOWNLOAD_BASE=" + server_->URL() + "/", "KIV_RELEASE_PUBKEY=" + key_.public_hex};
  }
  std::string Home() const { return tree_.Join("home/.kiv"); }

  ProgramRun Run(const std::string& program, const Names& args, std::vector<std::string> env,
                 const std::string& input = "") {
    testrun::RunOptions o;
    o.dir = tree_.path();
    o.env = std::move(env);
    o.input = input;
    return testrun::RunProgram(program, args, o);
  }

  // Compares whole file contents with what the server folder holds at the time of the call, so a
  // release altered by the test is compared in its altered form.
  bool InstalledIsRelease(const std::string& v) {
    return *base::ReadFile(installed_) == *base::ReadFile(tree_.Join("srv/linux/" + v + "/qx"));
  }
  // Beyond content and mode, the listing must hold qx alone, so a partial download or backup left
  // beside the program fails the check too.
  void ExpectInstalledUntouched() {
    EXPECT_TRUE(*base::ReadFile(installed_) == *base::ReadFile(released_));
    struct stat st {};
    ASSERT_EQ(stat(installed_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_EQ(testrun::ListDir(tree_.Join("app")), Names{"qx"});
  }

  // Declared before server_ and therefore destroyed after it, so the served folder outlives the
  // server.
  testrun::TempTree tree_;
  // qx_ is the development build without a version number, released_ the 0.0.1 fixture, and
  // installed_ the copy of it that an update may overwrite.
  std::string qx_, released_, installed_;
  testing::SigningKey key_;
  std::unique_ptr<testing::DownloadServer> server_;
};

TEST_F(UpdateE2E, MovesToNewestVerifiedRelease) {
  auto r = Run(installed_, {"update", "-y"}, Env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The output is checked as a fixed start and a fixed later part, which leaves the downloaded
  // size between them open.
  EXPECT_EQ(r.out.rfind("发现新版本: 0.0.1 → 0.0.2\n\n已下载 ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" MB\n\n已更新到 0.0.2（重启 qx 生效）\n"), std::string::npos) << r.out;
  // Off a terminal there is no line rewriting.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_TRUE(InstalledIsRelease("0.0.2"));
  struct stat st {};
  ASSERT_EQ(stat(installed_.c_str(), &st), 0);
  // The release file is served from a 0755 file, so 0750 here shows that the update kept the mode
  // of the program it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(testrun::ListDir(tree_.Join("app")), Names{"qx"});

  EXPECT_EQ(Run(installed_, {}, Env()).out, "release 0.0.2\n");
}

TEST_F(UpdateE2E, AsksBeforeUpdating) {
  struct Case {
    const char* input;
    bool updated;
  };
  // An empty input stands for end of file without an answer and counts as no, as does an unknown
  // word. "YES" shows that case does not matter.
  const Case cases[] = {{"n\n", false},  {"", false},    {"maybe\n", false},
                        {"YES\n", true}, {"是\n", true}, {"y\n", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // After an accepted answer the installed file is a shell script that knows no update command,
    // so the next case needs the real program again.
    Reinstall();
    auto r = Run(installed_, {"update"}, Env(), c.input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("发现新版本: 0.0.1 → 0.0.2\n是否下载并更新? [y/N] ", 0), 0u) << r.out;
    if (c.updated) {
      EXPECT_TRUE(InstalledIsRelease("0.0.2"));
    } else {
      EXPECT_NE(r.out.find("已取消更新\n"), std::string::npos) << r.out;
      ExpectInstalledUntouched();
    }
  }
}

TEST_F(UpdateE2E, RefusalsLeaveProgramInPlace) {
  struct Case {
    const char* name;
    // A function rather than a ready list, because Env() must read the key and server that SetUp
    // has just replaced.
    std::function<std::vector<std::string>()> setup;  // the environment of the run
    int status;
    // An empty string matches the start of any text, so a case that leaves this empty does not
    // check standard error.
    std::string err;  // start of standard error
    std::string out;
  };
  const std::vector<Case> cases = {
      {"signed by another key",
       [&] {
         auto other = testing::GenerateSigningKey();
         Sign(&other);
         return Env();
       },
       1, "错误: 更新失败: SHA256SUMS 的签名无效", "发现新版本: 0.0.1 → 0.0.2\n\n"},
      {"program changed after signing",
       [&] {
         // The signed checksum list stays as it was, so the signature still holds and the refusal
         // has to come from the hash of the program itself.
         tree_.Write("srv/linux/0.0.2/qx", "#!/bin/sh\necho evil\n", 0755);
         return Env();
       },
       1, "错误: 更新失败: qx 的 SHA-256 与签名的校验和不符", "发现新版本: 0.0.1 → 0.0.2\n\n"},
      {"plain http to a remote host",
       [&] { return With(Env(), "KIV_DOWNLOAD_BASE=http://192.0.2.1:9"); }, 1,
       "错误: 拒绝不安全的下载地址 \"http://192.0.2.1:9\"", ""},
      {"malformed key", [&] { return With(Env(), "KIV_RELEASE_PUBKEY=00"); }, 1,
       "错误: KIV_RELEASE_PUBKEY 不是 64 位十六进制的 Ed25519 公钥\n", ""},
      {"no newer release",
       [&] {
         // With its program gone, 0.0.2 no longer counts as a newer release even though its folder
         // and plugins remain.
         EXPECT_EQ(unlink(tree_.Join("srv/linux/0.0.2/qx").c_str()), 0);
         return Env();
       },
       0, "", "已是最新版本 0.0.1\n"},
      {"positional argument", [&] { return Env(); }, 2, "用法: qx update [-y]\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh release folder, key and installed program
    auto env = c.setup();
    // The arguments are chosen by the case name, so renaming that case means changing this
    // comparison as well.
    auto args = std::string(c.name) == "positional argument" ? Names{"update", "now"}
                                                             : Names{"update", "-y"};
    auto r = Run(installed_, args, env);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    // The exact output also shows how far the run got: bad signatures and hashes are found after
    // the new version is announced, a bad address or key before anything is printed.
    EXPECT_EQ(r.out, c.out);
    ExpectInstalledUntouched();
  }
}

TEST_F(UpdateE2E, WithoutKeyOrVersionNothingIsFetched) {
  // A development build has no version to compare.
  auto r = Run(qx_, {"update", "-y"}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "错误: 本地构建（dev）没有版本号，无法比对更新；请用 ./run.sh "
            "构建或从下载页安装正式版\n");
#ifndef QX_HAS_BUILTIN_RELEASE_KEY
  auto env = Env();
  env.pop_back();  // KIV_RELEASE_PUBKEY
  for (const auto& args : {Names{"update", "-y"}, Names{"plugins", "download"}}) {
    // The update needs the program with a version number, as the development build is refused for
    // lacking one; the plugin download works from the development build.
    r = Run(args[0] == "update" ? installed_ : qx_, args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("此构建没有内置发布公钥"), std::string::npos) << r.err;
  }
  ExpectInstalledUntouched();
  // The refusal must come before the plugin folder is created.
  EXPECT_FALSE(base::PathExists(Home() + "/plugins"));
#endif
}

TEST_F(UpdateE2E, PluginsDownload) {
  const std::string dir = Home() + "/plugins";
  const std::string tail = "重启 qx 生效；qx plugins 可体检连接状态。\n";
  auto r = Run(qx_, {"plugins", "download", "foo"}, Env());
  ASSERT_EQ(r.status, 0) << r.err;
  // The plugin scripts are a few dozen bytes long, which shows as 0.0 MB.
  EXPECT_EQ(r.out, "插件版本 0.0.2：bar、kiv-foo\nkiv-foo 已下载 0.0 MB\n\n已安装: " + dir +
                       "/kiv-foo\n" + tail);
  EXPECT_EQ(testrun::ListDir(dir), Names{"kiv-foo"});
  auto foo = Run(dir + "/kiv-foo", {}, Env());
  EXPECT_EQ(foo.out, "foo 0.0.2\n");

  // All plugins of a chosen version; the settings list plugins, so
  // discovery is off and the user is told.
  tree_.Write("home/.kiv/settings.json", R"({"plugins": []})");
  // The version is accepted with a leading v, and asking for 0.0.1 replaces the newer kiv-foo
  // installed above.
  r = Run(qx_, {"plugins", "download", "-version", "v0.0.1"}, Env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "插件版本 0.0.1：bar、kiv-foo\nbar 已下载 0.0 MB\nkiv-foo 已下载 0.0 MB\n\n已安装: " +
                dir + "/bar\n已安装: " + dir +
                "/kiv-foo\n注意: settings.json 配置了 plugins 键（自动发现已关闭），下载的插件不会"
                "被接入；删除该键或将其加入配置。\n" +
                tail);
  EXPECT_EQ(Sorted(testrun::ListDir(dir)), (Names{"bar", "kiv-foo"}));
  EXPECT_EQ(Run(dir + "/bar", {}, Env()).out, "bar 0.0.1\n");

  // The flag may follow the names.
  r = Run(qx_, {"plugins", "download", "bar", "-version=0.0.2", "nope"}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "错误: 没有名为 \"nope\" 的插件（可下载: bar、kiv-foo）\n");
  // One unknown name fails the whole request: bar was valid and asked for at 0.0.2, yet the
  // installed 0.0.1 stays.
  EXPECT_EQ(Run(dir + "/bar", {}, Env()).out, "bar 0.0.1\n");

  // A plugin altered after signing is not installed; the old one stays.
  tree_.Write("srv/linux/0.0.2/plugins/bar", "#!/bin/sh\necho evil\n", 0755);
  r = Run(qx_, {"plugins", "download", "bar"}, Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("错误: 下载 bar 失败: bar 的 SHA-256 与签名的校验和不符", 0), 0u) << r.err;
  EXPECT_EQ(Run(dir + "/bar", {}, Env()).out, "bar 0.0.1\n");
  // The failed download must leave no partial file beside the two plugins.
  EXPECT_EQ(Sorted(testrun::ListDir(dir)), (Names{"bar", "kiv-foo"}));

  // No release folder for this platform.
  r = Run(qx_, {"plugins", "download"},
          With(Env(), "KIV_DOWNLOAD_BASE=" + server_->URL() + "/elsewhere"));
  // A missing platform folder is reported as a message on standard output and is not an error
  // status.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("上没有当前平台（linux/"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qx

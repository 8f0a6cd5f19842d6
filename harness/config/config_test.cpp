/*
 * Checks loading, saving, updating and model choice against real files in a temporary home. The
 * TempHome fixture points KIV_HOME at a new directory for each test; a test then typically writes
 * settings text, calls Load, LoadFileForUpdate, Save or Update, and compares the fields or the
 * exact file bytes. One test forks a second process to exercise the lock. The environment is
 * shared by the whole process, so these tests must not run in parallel threads.
 */
#include "harness/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/files.h"

namespace qx::config {
namespace {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/qx-config-XXXXXX";
    home_ = mkdtemp(tmpl);
    // This subdirectory does not exist yet, so a test that saves without calling WriteSettings
    // also checks that the home gets created.
    home_ += "/home";
    setenv("KIV_HOME", home_.c_str(), 1);
    // Overrides from the developer's own shell would otherwise win over the file in Resolve.
    for (const char* v : {"OPENAI_BASE_URL", "OPENAI_API_KEY", "KIV_MODEL"}) unsetenv(v);
  }
  void TearDown() override {
    // Dirname takes off the "/home" added in SetUp, so the whole temporary directory goes.
    std::system(("rm -rf " + base::Dirname(home_)).c_str());
    unsetenv("KIV_HOME");
  }
  // A failed ASSERT here returns only from this helper; the calling test runs on with the failure
  // recorded.
  void WriteSettings(const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(home_, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(Path(), text, 0600));
  }
  std::string home_;
};

TEST_F(TempHome, ModelResolution) {
  struct Case {
    const char* name;
    const char* settings;
    std::vector<std::pair<const char*, const char*>> env;
    Resolved want;
  };
  // The cases walk down the order of precedence. With "zz/m" there is no provider zz, so the map's
  // first key, a, is used although b comes first in the file, and the result is a1, not m.
  std::vector<Case> cases = {
      {"no providers", "{}", {}, {"default", kDefaultBaseURL, "", "gpt-4o"}},
      {"default names only the provider",
       R"({"providers":{"p":{"base_url":"http://p/v1","api_key":"k","models":["a","b"]}},"default":"p"})",
       {},
       {"p", "http://p/v1", "k", "a"}},
      {"default provider missing: first sorted provider",
       R"({"providers":{"b":{"base_url":"http://b","models":["b1"]},"a":{"base_url":"http://a","models":["a1","a2"]}},"default":"zz/m"})",
       {},
       {"a", "http://a", "", "a1"}},
      {"explicit model not listed",
       R"({"providers":{"p":{"base_url":"","models":["a"]}},"default":"p/x/y"})",
       {},
       {"p", kDefaultBaseURL, "", "x/y"}},
      {"provider without models keeps built-in model",
       R"({"providers":{"p":{"base_url":"http://p"}}})",
       {},
       {"p", "http://p", "", "gpt-4o"}},
      {"environment overrides; provider name kept",
       R"({"providers":{"p":{"base_url":"http://p","api_key":"k","models":["a"]}}})",
       {{"KIV_MODEL", "m2"}, {"OPENAI_BASE_URL", "http://env"}, {"OPENAI_API_KEY", "ek"}},
       {"p", "http://env", "ek", "m2"}},
      {"only KIV_MODEL",
       R"({"providers":{"p":{"base_url":"http://p","models":["a"]}}})",
       {{"KIV_MODEL", "m2"}},
       {"p", "http://p", "", "m2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.settings);
    for (auto [k, v] : c.env) setenv(k, v, 1);
    auto r = Load();
    // Cleared before the assertions, so one case's overrides cannot reach the next.
    for (auto [k, v] : c.env) unsetenv(k);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->provider_name, c.want.provider_name);
    EXPECT_EQ(r->base_url, c.want.base_url);
    EXPECT_EQ(r->api_key, c.want.api_key);
    EXPECT_EQ(r->model, c.want.model);
  }
}

TEST(Policy, ParseAndNormalize) {
  struct Case {
    const char* in;
    PolicyLimits limits;
    const char* canonical;
  };
  // "bogus" and "Write-Workspace" both end in the write limit because no piece matches exactly,
  // while "read-workspace|junk" has one match and keeps the read limit alone.
  std::vector<Case> cases = {
      {"", {false, false}, "off"},
      {"  off ", {false, false}, "off"},
      {"write-workspace", {true, false}, "write-workspace"},
      {"read-workspace", {false, true}, "read-workspace"},
      {" read-workspace | write-workspace ", {true, true}, "write-workspace|read-workspace"},
      {"bogus", {true, false}, "write-workspace"},
      {"Write-Workspace", {true, false}, "write-workspace"},
      {"read-workspace|junk", {false, true}, "read-workspace"},
      {"off|read-workspace", {false, true}, "read-workspace"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePolicy(c.in), c.limits) << c.in;
    EXPECT_EQ(NormalizePolicy(c.in), c.canonical) << c.in;
  }
}

TEST_F(TempHome, LoadingNeverWritesTheFile) {
  struct Case {
    const char* name;
    const char* settings;
    const char* policy;  // in memory
  };
  std::vector<Case> cases = {
      {"non-canonical policy and unknown keys",
       R"({"note":"mine","policy":" read-workspace|write-workspace ","providers":{"p":{"base_url":"u","x":1}}})",
       "write-workspace|read-workspace"},
      {"unrecognised policy", R"({"policy":"bogus"})", "write-workspace"},
      {"empty policy", R"({"providers":{}})", "off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.settings);
    // An old time stamp, so that a rewrite within the same second shows.
    timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    // Must come before the first stat, which records this time as the one to compare with.
    ASSERT_EQ(utimensat(AT_FDCWD, Path().c_str(), old, 0), 0);
    struct stat before;
    ASSERT_EQ(stat(Path().c_str(), &before), 0);

    auto s = LoadFileForUpdate();
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->policy, c.policy);
    // Load goes through the same file reading, so the checks below cover both entry points.
    ASSERT_TRUE(Load());

    struct stat after;
    ASSERT_EQ(stat(Path().c_str(), &after), 0);
    EXPECT_EQ(*base::ReadFile(Path()), c.settings);
    // An atomic rewrite puts a new file in place, so the inode would change even if the bytes came
    // out the same.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
}

TEST_F(TempHome, SaveKeepsUnknownKeysAndTheFileOrder) {
  // Unknown keys at the top, in a provider and in a plugin; known keys out
  // of canonical order and in other case; a non-canonical policy.
  WriteSettings(R"({"note":"keep me","policy":"read-workspace|write-workspace","Providers":{
    "z":{"models":["m"],"base_url":"u","api_key":"old","headers":{"X-Org":"o"}},
    "a":{"base_url":"v","type":"","extra":[1,2]}},
    "mouse":false,"max_steps":7,"plugins":[{"timeout":3,"name":"x","env":{"K":"V"}}],"future":{"deep":[true]}})");
  auto s = LoadFileForUpdate();
  ASSERT_TRUE(s) << s.error().Message();
  // The list is not empty here; the flag records that the key was present at all.
  EXPECT_TRUE(s->plugins_listed);
  s->providers["z"].AddModel("n");
  s->providers["z"].api_key.clear();  // a known key the record drops goes
  s->providers["b"].base_url = "w";   // a new provider follows the file's ones
  s->default_model = "z/n";           // a new known key follows the file's keys
  ASSERT_TRUE(Save(*s));
  // The result shows each Overlay rule: "Providers" takes its canonical spelling in the same
  // place, z stays before a, the empty "type" and the cleared "api_key" are gone, and "headers",
  // "extra", "env" and "future" keep their values. The new "default" comes last.
  EXPECT_EQ(*base::ReadFile(Path()), R"({
  "note": "keep me",
  "policy": "write-workspace|read-workspace",
  "providers": {
    "z": {
      "models": [
        "m",
        "n"
      ],
      "base_url": "u",
      "headers": {
        "X-Org": "o"
      }
    },
    "a": {
      "base_url": "v",
      "extra": [
        1,
        2
      ]
    },
    "b": {
      "base_url": "w"
    }
  },
  "mouse": false,
  "max_steps": 7,
  "plugins": [
    {
      "timeout": 3,
      "name": "x",
      "env": {
        "K": "V"
      }
    }
  ],
  "future": {
    "deep": [
      true
    ]
  },
  "default": "z/n"
}
)");
  struct stat st;
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second round changes nothing, and an empty plugin list stays (it turns
  // plugin discovery off).
  std::string first = *base::ReadFile(Path());
  // The loaded policy is already canonical and the new provider is now in the file's order, so
  // nothing is left to move.
  ASSERT_TRUE(Save(*LoadFileForUpdate()));
  EXPECT_EQ(*base::ReadFile(Path()), first);
  WriteSettings(R"({"plugins":[],"providers":{}})");
  ASSERT_TRUE(Save(*LoadFileForUpdate()));
  // "policy" is added at the end because loading turned the absent value into "off" and the file
  // had no place for it.
  EXPECT_EQ(*base::ReadFile(Path()),
            "{\n  \"plugins\": [],\n  \"providers\": {},\n  \"policy\": \"off\"\n}\n");
}

TEST_F(TempHome, NewSettingsAreWrittenInCanonicalForm) {
  Settings s;
  s.providers["p"].base_url = "u";
  s.providers["p"].models = {"m"};
  s.max_steps = 7;
  Plugin plugin;
  plugin.name = "x";
  plugin.command = {"a"};
  s.plugins.push_back(plugin);
  s.mouse = true;
  // Nothing has created the home directory yet, so Save has to.
  ASSERT_TRUE(Save(s));
  // These settings have no source, so keys come in the order Serialize adds them. Fields left at
  // zero or empty are missing; that includes "policy", because only loading fills in "off".
  EXPECT_EQ(*base::ReadFile(Path()), R"({
  "providers": {
    "p": {
      "base_url": "u",
      "models": [
        "m"
      ]
    }
  },
  "mouse": true,
  "max_steps": 7,
  "plugins": [
    {
      "name": "x",
      "command": [
        "a"
      ]
    }
  ]
}
)");
}

TEST_F(TempHome, WeixinAllowListIsReadAndKept) {
  WriteSettings(R"({"weixin_allow":["wx-a","wx-b"],"providers":{}})");
  auto s = LoadFileForUpdate();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->weixin_allow, (std::vector<std::string>{"wx-a", "wx-b"}));
  ASSERT_TRUE(Save(*s));
  EXPECT_EQ(LoadFileForUpdate()->weixin_allow, s->weixin_allow);
  // A bare string is not taken as a list of one; the load fails.
  WriteSettings(R"({"weixin_allow":"wx-a"})");
  EXPECT_FALSE(LoadFileForUpdate());
}

TEST_F(TempHome, MissingFileIsEmptyAndBrokenFileIsAnError) {
  auto s = LoadFileForUpdate();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->providers.empty());
  // Empty rather than "off": a missing file returns before the policy is normalized.
  EXPECT_EQ(s->policy, "");
  WriteSettings("{broken");
  auto bad = LoadFileForUpdate();
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this tests for the prefix with the
  // file's path.
  EXPECT_EQ(bad.error().Message().rfind("parse " + Path() + ": ", 0), 0u) << bad.error().Message();
  // Valid JSON with a value of the wrong type is refused as well, not replaced by a default.
  WriteSettings(R"({"max_steps":"x"})");
  EXPECT_FALSE(LoadFileForUpdate());
}

// Writers in two processes, each changing its own key many times: every
// change of both survives, because each one starts from the file as it is
// now under the lock.
TEST_F(TempHome, UpdatesFromTwoProcessesKeepEachOthersChanges) {
  WriteSettings(R"({"keep":"me"})");
  constexpr int kRounds = 40;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 1; i <= kRounds; i++) {
      auto st = Update([i](Settings& s) {
        s.max_steps = i;
        return base::Status{};
      });
      // The child reports failure through its exit status, which the parent checks after its own
      // rounds. _exit leaves without running the test framework's code or the fixture's TearDown
      // in the child.
      if (!st) _exit(1);
    }
    _exit(0);
  }
  for (int i = 1; i <= kRounds; i++) {
    ASSERT_TRUE(Update([i](Settings& s) {
      s.compact_threshold = 1000 + i;
      return base::Status{};
    }));
  }
  int status = 0;
  // Waiting first makes sure all of the child's updates are in the file before it is read.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto s = LoadFileForUpdate();
  ASSERT_TRUE(s);
  // Each process sets only its own field, so a lost update would show as an older value: the
  // expected ends are 40 here and 1040 below.
  EXPECT_EQ(s->max_steps, kRounds);
  EXPECT_EQ(s->compact_threshold, 1000 + kRounds);
  // The unknown key has come through all 80 rewrites.
  EXPECT_NE(base::ReadFile(Path())->find("\"keep\": \"me\""), std::string::npos);
}

TEST_F(TempHome, UpdateLeavesAnUnreadableFileAndAFailedChangeAlone) {
  WriteSettings("{broken");
  bool ran = false;
  auto st = Update([&](Settings&) {
    ran = true;
    return base::Status{};
  });
  EXPECT_FALSE(st);
  // The callback must not run at all, since there are no loaded settings to hand it.
  EXPECT_FALSE(ran);
  EXPECT_EQ(*base::ReadFile(Path()), "{broken");
  WriteSettings(R"({"max_steps": 3})");
  EXPECT_FALSE(Update([](Settings& s) {
    s.max_steps = 9;
    return base::Fail("no");
  }));
  // The original spacing proves that nothing was written; a save would have produced the indented
  // form and added a policy.
  EXPECT_EQ(*base::ReadFile(Path()), R"({"max_steps": 3})");
}

TEST_F(TempHome, HomeFallsBackToUserHome) {
  unsetenv("KIV_HOME");
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  std::string saved = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(Home(), "/home/someone/.kiv");
  EXPECT_EQ(Path(), "/home/someone/.kiv/settings.json");
  setenv("HOME", saved.c_str(), 1);
  // Only the first slash separates, so the model part keeps the second one.
  EXPECT_EQ(SplitDefault("p/m/x"), std::make_pair(std::string("p"), std::string("m/x")));
  EXPECT_EQ(SplitDefault("p"), std::make_pair(std::string("p"), std::string("")));
}

}  // namespace
}  // namespace qx::config

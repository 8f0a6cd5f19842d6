#include "harness/config/config.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/files.h"

namespace qx::config {
namespace {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qx-config-XXXXXX";
    home_ = mkdtemp(tmpl);
    home_ += "/home";
    setenv("KIV_HOME", home_.c_str(), 1);
    for (const char* v : {"OPENAI_BASE_URL", "OPENAI_API_KEY", "KIV_MODEL"}) unsetenv(v);
  }
  void TearDown() override {
    std::system(("rm -rf " + base::Dirname(home_)).c_str());
    unsetenv("KIV_HOME");
  }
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
      {"only KIV_MODEL", R"({"providers":{"p":{"base_url":"http://p","models":["a"]}}})",
       {{"KIV_MODEL", "m2"}},
       {"p", "http://p", "", "m2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.settings);
    for (auto [k, v] : c.env) setenv(k, v, 1);
    auto r = Load();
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

TEST_F(TempHome, LoadRewritesNonCanonicalPolicyOnly) {
  WriteSettings(R"({"policy":"read-workspace|write-workspace","providers":null})");
  auto s = LoadFileForUpdate();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->policy, "write-workspace|read-workspace");
  EXPECT_EQ(*base::ReadFile(Path()),
            "{\n  \"providers\": {},\n  \"policy\": \"write-workspace|read-workspace\"\n}\n");

  // An empty policy reads as "off" but the file is left alone.
  WriteSettings(R"({"providers":{}})");
  s = LoadFileForUpdate();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->policy, "off");
  EXPECT_EQ(*base::ReadFile(Path()), R"({"providers":{}})");
}

TEST_F(TempHome, SaveWritesFileFormAndDropsUnknownKeys) {
  WriteSettings(R"({"Providers":{"p":{"base_url":"u","models":["m"],"extra":1}},"unknown":true,
    "mouse":false,"max_steps":7,"plugins":[{"name":"x","command":["a","b"],"timeout":3}]})");
  auto s = LoadFileForUpdate();
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->plugins_listed);
  s->providers["p"].AddModel("m");
  s->providers["p"].AddModel("n");
  s->default_model = "p/n";
  ASSERT_TRUE(Save(*s));
  EXPECT_EQ(*base::ReadFile(Path()), R"({
  "providers": {
    "p": {
      "base_url": "u",
      "models": [
        "m",
        "n"
      ]
    }
  },
  "default": "p/n",
  "mouse": false,
  "max_steps": 7,
  "policy": "off",
  "plugins": [
    {
      "name": "x",
      "command": [
        "a",
        "b"
      ],
      "timeout": 3
    }
  ]
}
)");
  struct stat st;
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TempHome, MissingFileIsEmptyAndBrokenFileIsAnError) {
  auto s = LoadFileForUpdate();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->providers.empty());
  EXPECT_EQ(s->policy, "");
  WriteSettings("{broken");
  auto bad = LoadFileForUpdate();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("parse " + Path() + ": ", 0), 0u) << bad.error().Message();
  WriteSettings(R"({"max_steps":"x"})");
  EXPECT_FALSE(LoadFileForUpdate());
}

TEST_F(TempHome, HomeFallsBackToUserHome) {
  unsetenv("KIV_HOME");
  std::string saved = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(Home(), "/home/someone/.kiv");
  EXPECT_EQ(Path(), "/home/someone/.kiv/settings.json");
  setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(SplitDefault("p/m/x"), std::make_pair(std::string("p"), std::string("m/x")));
  EXPECT_EQ(SplitDefault("p"), std::make_pair(std::string("p"), std::string("")));
}

}  // namespace
}  // namespace qx::config

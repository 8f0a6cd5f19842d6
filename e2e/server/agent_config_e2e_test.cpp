// The agent configuration endpoints of `qx server` (/v1/agent/...) as the
// desktop's settings pages use them: raw HTTP against the running program,
// with the settings file, plugin folder and skill folders checked on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json_value.h"
#include "base/process.h"
#include "base/strings.h"
#include "testing/qxrun/qx_run.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = base::Json;
using qx::testrun::BinDir;
using qx::testrun::TempTree;

// What a call returned. Status 0 means that no response arrived, a value no test expects.
struct Answer {
  int status = 0;
  std::string body;
  // Parses anew on every use. A body that is not JSON becomes null, which does not match the
  // objects the tests compare with.
  Json json() const {
    auto j = base::JsonParse(body);
    return j ? *j : Json(nullptr);
  }
};

// Runs one qx server per test on a home of its own. A test prepares files in home_, calls
// StartServer, which fills addr_ and token_, and then sends requests with Call, which needs both.
// Results are checked twice: in the HTTP answer and on disk, through Settings or the file helpers.
class AgentConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test may end before its server was started.
    if (!server_) return;
    (void)server_.Signal(SIGTERM);
    char c;
    // Reads standard output to its end before waiting, because a server that writes while shutting
    // down could block on a full pipe and never exit. End of file or a read error stops the loop.
    while (::read(server_.StdoutFd(), &c, 1) == 1) {
    }
    (void)server_.Wait(nullptr);
  }

  // Returns void because the ASSERT macros need it. A failed ASSERT leaves only this function, not
  // the test that called it.
  void StartServer() {
    base::Command cmd;
    cmd.program = BinDir() + "/qx";
    // Port 0 lets the system pick a free port, so test runs side by side do not collide; the real
    // address is read from the first line of output.
    cmd.args = {"server", "-addr", "127.0.0.1:0"};
    cmd.env = {"KIV_HOME=" + home_.path()};
    cmd.std_out = base::Stdio::Pipe();
    cmd.dir = home_.path();
    auto p = base::Process::Start(std::move(cmd));
    ASSERT_TRUE(p) << p.error().Message();
    server_ = std::move(*p);
    std::string line;
    // One byte at a time, so that nothing after the newline is taken from the pipe.
    char c;
    while (::read(server_.StdoutFd(), &c, 1) == 1 && c != '\n') line.push_back(c);
    const std::string pre = "🚀 qx server 已启动: http://";
    ASSERT_EQ(line.rfind(pre, 0), 0u) << line;
    // Keeps what lies between the prefix and the path, which is host:port. Both positions count
    // bytes, so the multi-byte characters in the prefix do not shift the cut.
    addr_ = line.substr(pre.size(), line.find("/v1/responses") - pre.size());
    // The home starts out fresh, so the server itself wrote this file. It is read after the
    // startup line, when it must exist, and trimmed because a line break cannot go into a header.
    auto tok = base::ReadFile(home_.Join("server/token"));
    ASSERT_TRUE(tok);
    token_ = std::string(base::TrimSpace(*tok));
  }

  // Sends one authorised request. A null body, the default, means no body at all, which is not the
  // same as sending the JSON text null.
  Answer Call(std::string method, std::string_view path, const Json& body = nullptr) {
    base::HttpRequest r;
    r.method = std::move(method);
    r.url = "http://" + addr_ + std::string(path);
    if (!body.is_null()) r.body = base::JsonWrite(body);
    r.headers.emplace_back("Authorization", "Bearer " + token_);
    auto got = base::DefaultHttpClient().Do(base::Background(), r);
    EXPECT_TRUE(got) << (got ? "" : got.error().Message());
    if (!got) return {};
    return {got->status, got->body};
  }

  void WriteSettings(const Json& j) { home_.Write("settings.json", base::JsonWrite(j, 2)); }
  // Reads the file from disk rather than asking the server, so tests see what was really stored.
  // It returns a value and so cannot use ASSERT; a file that cannot be read or parsed gives null.
  Json Settings() {
    auto text = base::ReadFile(home_.Join("settings.json"));
    EXPECT_TRUE(text);
    // Both branches must have one type, hence the null wrapped in a Result.
    auto j = text ? base::JsonParse(*text) : base::Result<Json>(Json(nullptr));
    return j ? *j : Json(nullptr);
  }

  // Declared first and destroyed last, so the folder outlives the server_ object that works in it.
  TempTree home_;
  base::Process server_;
  std::string addr_, token_;
};

TEST_F(AgentConfigTest, ModelsKeepKeysUnknownSettingsAndRenames) {
  // The three providers differ on purpose: "a" has all fields and an unknown one, "b" lacks type
  // and models, and the key of "nokey" is only blanks. system_prompt and zz_custom are not part of
  // the models view and must survive edits.
  WriteSettings({{"providers",
                  {{"a", {{"type", "openai"}, {"base_url", "http://a"}, {"api_key", "sk-aaa"},
                          {"models", {"m"}}, {"extra", "kept"}}},
                   {"b", {{"base_url", "http://b"}, {"api_key", "sk-bbb"}}},
                   {"nokey", {{"base_url", "http://n"}, {"api_key", "  "}}}}},
                 {"default", "a/m"},
                 {"system_prompt", "keep me"},
                 {"zz_custom", {{"x", 1}}},
                 {"max_steps", 9},
                 {"mouse", true},
                 {"policy", "write-workspace"}});
  StartServer();

  Answer got = Call("GET", "/v1/agent/models");
  ASSERT_EQ(got.status, 200) << got.body;
  // The keys stay out of the whole body, not just out of apiKey; hasKey is how a client learns
  // that one is stored.
  EXPECT_THAT(got.body, Not(HasSubstr("sk-aaa")));
  EXPECT_THAT(got.body, Not(HasSubstr("sk-bbb")));
  Json view = got.json();
  EXPECT_EQ(view["path"], home_.Join("settings.json"));
  EXPECT_EQ(view["default"], "a/m");
  EXPECT_EQ(view["maxSteps"], 9);
  EXPECT_EQ(view["mouse"], true);
  EXPECT_EQ(view["policy"], "write-workspace");
  EXPECT_EQ(view["writable"], true);
  ASSERT_EQ(view["providers"].size(), 3u);
  EXPECT_EQ(view["providers"][0],
            (Json{{"name", "a"}, {"type", "openai"}, {"baseUrl", "http://a"}, {"apiKey", ""},
                  {"models", {"m"}}, {"hasKey", true}}));
  // Models absent from the file are shown as an empty array, not as null.
  EXPECT_EQ(view["providers"][1]["models"], Json::array());
  // A key made only of blanks counts as no key.
  EXPECT_EQ(view["providers"][2]["hasKey"], false);

  // a is renamed to c keeping its key; b keeps its own; d gets a new one;
  // blank names are dropped; the later of two entries of a name wins.
  Json edit = {
      {"providers",
       {{{"name", " c "}, {"keepKeyFrom", "a"}, {"baseUrl", " http://c "}, {"type", "openai"},
         {"models", {" m1 ", "", "m2"}}},
        {{"name", "b"}, {"baseUrl", "http://b"}, {"apiKey", ""}},
        {{"name", "d"}, {"baseUrl", "http://d"}, {"apiKey", "first"}},
        {{"name", "d"}, {"baseUrl", "http://d"}, {"apiKey", " sk-ddd "}},
        {{"name", "  "}, {"apiKey", "lost"}}}},
      {"default", " c/m1 "},
      {"maxSteps", nullptr},
      {"policy", ""}};
  got = Call("PUT", "/v1/agent/models", edit);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json(), (Json{{"ok", true}}));

  Json file = Settings();
  // Trace of the edit: " c " is trimmed and takes both sk-aaa and the unknown "extra" from "a";
  // the empty apiKey of "b" leaves sk-bbb in place; the second "d" entry replaces "first" with
  // sk-ddd; "nokey" is not in the edit and disappears. The blank model name is dropped, and fields
  // that were not given are not written.
  EXPECT_EQ(file["providers"],
            (Json{{"b", {{"base_url", "http://b"}, {"api_key", "sk-bbb"}}},
                  {"c", {{"type", "openai"}, {"base_url", "http://c"}, {"api_key", "sk-aaa"},
                         {"models", {"m1", "m2"}}, {"extra", "kept"}}},
                  {"d", {{"base_url", "http://d"}, {"api_key", "sk-ddd"}}}}))
      << file.dump();
  EXPECT_EQ(file["default"], "c/m1");
  EXPECT_EQ(file["system_prompt"], "keep me");
  EXPECT_EQ(file["zz_custom"], (Json{{"x", 1}}));
  // These three stay as they were for different reasons: maxSteps was null, mouse was left out,
  // and policy was an empty string.
  EXPECT_EQ(file["max_steps"], 9);
  EXPECT_EQ(file["mouse"], true);
  EXPECT_EQ(file["policy"], "write-workspace");
  // The keyword struct is needed because the function stat hides the type of the same name.
  struct stat st;
  ASSERT_EQ(::stat(home_.Join("settings.json").c_str(), &st), 0);
  // The file holds keys, so after the server has written it only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty default is a real value and clears the setting, unlike the empty policy in the edit
  // before. An empty provider array likewise removes all providers.
  got = Call("PUT", "/v1/agent/models",
             {{"providers", Json::array()}, {"default", ""}, {"maxSteps", 4}, {"mouse", false},
              {"policy", "read-workspace"}});
  ASSERT_EQ(got.status, 200) << got.body;
  view = Call("GET", "/v1/agent/models").json();
  EXPECT_EQ(view["providers"], Json::array());
  EXPECT_EQ(view["default"], "");
  EXPECT_EQ(view["maxSteps"], 4);
  EXPECT_EQ(view["mouse"], false);
  EXPECT_EQ(view["policy"], "read-workspace");
  EXPECT_EQ(Settings()["system_prompt"], "keep me");

  // Bodies that are not what the view says are refused before any write.
  for (const Json& bad : {Json::array(), Json{{"providers", "x"}},
                          Json{{"providers", {{{"name", 5}}}}}, Json{{"maxSteps", "7"}}}) {
    // In turn: an array where an object belongs, providers as a string, a numeric name, and a
    // number sent as a string.
    EXPECT_EQ(Call("PUT", "/v1/agent/models", bad).status, 400) << bad.dump();
  }
}

// A stand-in provider serving /{case}/models, recording the Authorization
// header each case received.
class FakeModels {
 public:
  struct Canned {
    int status;
    std::string body;
  };
  // The handler runs on the server's own threads while the test reads results. cases_ does not
  // change after construction and needs no lock; auth_ does, and is guarded by mu_.
  explicit FakeModels(std::map<std::string, Canned> cases) : cases_(std::move(cases)) {
    http_.Handle("GET /{case}/models", [this](base::ServerRequest& req, base::ResponseWriter& w) {
      const std::string c = req.Param("case");
      // A request without the header is recorded as an empty string, which lets Auth tell "came
      // without a key" from "never came".
      std::string auth(req.Header("Authorization"));
      {
        std::lock_guard lock(mu_);
        // Recorded before the case is looked up, so a request for an unknown case leaves a trace
        // as well.
        auth_[c] = auth;
      }
      auto it = cases_.find(c);
      if (it == cases_.end()) {
        (void)w.Write(404, "text/plain", "no case");
        return;
      }
      // The echo case sends back what it was given, as some servers do in
      // their errors.
      std::string body = it->second.body;
      if (c == "echo") body += auth;
      (void)w.Write(it->second.status, "application/json", body);
    });
    EXPECT_TRUE(http_.Start("127.0.0.1:0"));
  }
  // Members are destroyed in reverse order, so mu_ and auth_ would go before http_. Shutting down
  // here, while they still exist, keeps a late request from touching them.
  ~FakeModels() { (void)http_.Shutdown(base::Background()); }
  // The base address a provider would be configured with; the endpoint under test adds "/models"
  // to it.
  std::string Base(const std::string& c) const { return "http://" + http_.Addr() + "/" + c; }
  // The Authorization header of the last request of `c`; nothing when none came.
  std::optional<std::string> Auth(const std::string& c) {
    std::lock_guard lock(mu_);
    auto it = auth_.find(c);
    if (it == auth_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, Canned> cases_;
  base::HttpServer http_;
  std::mutex mu_;
  std::map<std::string, std::string> auth_;
};

TEST_F(AgentConfigTest, DetectReadsModelListsAndReportsErrors) {
  // In "data", m2 gives its size as text with blanks, and the entries with an empty id or none are
  // dropped. For m3 the 0 and "32k" are passed over and 1500.7 is cut to 1500; for m4 the value
  // 1e300 is held at the largest 64-bit integer. "bare" is a list without the surrounding object.
  FakeModels fake({
      {"data",
       {200,
        R"({"object":"list","data":[{"id":"m1","context_length":8192},)"
        R"({"id":"m2","context_window":" 4096 "},{"id":""},{"name":"no id"},)"
        R"({"id":"m3","context_length":0,"context_window":"32k","max_model_len":1500.7},)"
        R"({"id":"m4","context_length":1e300}]})"}},
      {"bare", {200, R"([{"id":"b"},{"id":"a","context_length":"8192"}])"}},
      {"emptydata", {200, R"({"data":[]})"}},
      {"notlist", {200, R"({"models":"none"})"}},
      {"html", {200, "<html>sign in</html>"}},
      {"denied", {401, std::string(300, 'x')}},
  });
  StartServer();
  // models and ctx run in parallel, with 0 where the provider named no size. A status of 400
  // stands for an address that cannot be used, 502 for a provider that failed or answered with
  // something else. The 300-byte refusal comes back cut to 200 plus an ellipsis.
  struct Case {
    std::string base;
    int status;
    std::vector<std::string> models;
    std::vector<long long> ctx;
    std::string error;
  } cases[] = {
      {fake.Base("data") + "/", 200, {"m1", "m2", "m3", "m4"},
       {8192, 4096, 1500, 9223372036854775807LL}, ""},
      {fake.Base("bare"), 200, {"b", "a"}, {0, 8192}, ""},
      {fake.Base("emptydata"), 502, {}, {}, "响应不是 OpenAI 兼容模型列表: "},
      {fake.Base("notlist"), 502, {}, {}, "响应不是 OpenAI 兼容模型列表: "},
      {fake.Base("html"), 502, {}, {}, "响应不是 OpenAI 兼容模型列表: "},
      {fake.Base("denied"), 502, {}, {}, "供应商返回 401: " + std::string(200, 'x') + "…"},
      {"  ", 400, {}, {}, "未配置 base_url"},
      {"file:///etc", 400, {}, {}, "build request: unsupported protocol scheme"},
      {"http://127.0.0.1:1", 502, {}, {}, "探测失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    Answer got = Call("POST", "/v1/agent/models/detect", {{"name", "x"}, {"baseUrl", c.base}});
    ASSERT_EQ(got.status, c.status) << got.body;
    Json j = got.json();
    if (!c.error.empty()) {
      std::string msg = j["error"]["message"];
      // Only the start is compared, because some messages go on with details of the answer or of
      // the network error.
      EXPECT_EQ(msg.find(c.error), 0u) << msg;
      // A blank address is the caller's own input, so that error also names the field.
      if (c.base == "  ") {
        EXPECT_EQ(j["error"]["param"], "baseUrl");
      }
      continue;
    }
    EXPECT_EQ(j["models"], Json(c.models));
    // Fatal, since the loop below indexes by the expected length.
    ASSERT_EQ(j["modelsRich"].size(), c.ctx.size());
    for (size_t i = 0; i < c.ctx.size(); ++i) {
      EXPECT_EQ(j["modelsRich"][i], (Json{{"id", c.models[i]}, {"ctxLen", c.ctx[i]}}));
    }
  }
}

TEST_F(AgentConfigTest, DetectSendsAStoredKeyOnlyToItsOwnBaseURL) {
  FakeModels fake({{"keyed", {200, R"({"data":[{"id":"m"}]})"}},
                   {"other", {200, R"({"data":[{"id":"m"}]})"}},
                   {"own", {200, R"({"data":[{"id":"m"}]})"}},
                   {"echo", {500, "you sent: "}}});
  // The address of "e" is stored with a trailing slash and requested without one, while "p" is the
  // other way round. Neither difference may stop the stored key from being found.
  WriteSettings({{"providers",
                  {{"p", {{"base_url", fake.Base("keyed")}, {"api_key", "sk-stored"}}},
                   {"e", {{"base_url", fake.Base("echo") + "/"}, {"api_key", "sk-echoed"}}}}}});
  StartServer();
  // The stored key needs both name and address to match: "p" at another address sends none, and
  // neither does "nobody" at the address of "p". A key in the request is trimmed and used instead
  // of the stored one.
  struct Case {
    std::string name, base, key;
    std::string seen_at;
    std::optional<std::string> auth;  // nullopt: no header at all
  } cases[] = {
      {"p", fake.Base("keyed") + "/ ", "", "keyed", "Bearer sk-stored"},
      {"p", fake.Base("other"), "", "other", ""},
      {"p", fake.Base("own"), " sk-own ", "own", "Bearer sk-own"},
      {"nobody", fake.Base("keyed"), "", "keyed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    Answer got =
        Call("POST", "/v1/agent/models/detect", {{"name", c.name}, {"baseUrl", c.base}, {"apiKey", c.key}});
    EXPECT_EQ(got.status, 200) << got.body;
    // An expected empty string means that the request came without a key. The last case reuses
    // "keyed", so its empty value must have replaced the stored key recorded by the first.
    EXPECT_EQ(fake.Auth(c.seen_at), c.auth);
  }
  // A provider that echoes the key back: the client still never sees it.
  Answer got = Call("POST", "/v1/agent/models/detect", {{"name", "e"}, {"baseUrl", fake.Base("echo")}});
  // The provider's 500 reaches the client as 502, with the provider's text in it; that text is
  // where the key could slip through.
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(fake.Auth("echo"), "Bearer sk-echoed");
  EXPECT_THAT(got.body, Not(HasSubstr("sk-echoed")));
  EXPECT_THAT(got.body, HasSubstr("[redacted]"));
}

TEST_F(AgentConfigTest, PluginsExplicitAndDiscovered) {
  // alpha is the one entry that must be found. The others are kept out by an extension, a missing
  // execute bit, a leading dot, being a folder, or being a symbolic link, even one that leads to
  // alpha.
  home_.Write("plugins/alpha", "#!/bin/sh\n", 0755);
  home_.Write("plugins/notes.md", "#!/bin/sh\n", 0755);
  home_.Write("plugins/plain", "data", 0644);
  home_.Write("plugins/.hidden", "#!/bin/sh\n", 0755);
  home_.Write("plugins/beta.old", "#!/bin/sh\n", 0755);
  home_.Write("plugins/sub/x", "", 0755);
  ASSERT_EQ(::symlink(home_.Join("plugins/alpha").c_str(), home_.Join("plugins/link").c_str()), 0);
  // There is no "plugins" key, which is what makes explicit false below.
  WriteSettings({{"default", "p/m"}, {"zz_custom", 1}});
  StartServer();

  Json view = Call("GET", "/v1/agent/plugins").json();
  EXPECT_EQ(view["explicit"], false);
  EXPECT_EQ(view["dir"], home_.Join("plugins"));
  EXPECT_EQ(view["plugins"], Json::array());
  EXPECT_EQ(view["discovered"], Json::array({"alpha"}));

  Json edit = {{"explicit", true},
               {"plugins",
                {{{"name", " srv "}, {"command", {" node ", "", " s.js "}}, {"token", " tok-1 "},
                  {"timeout", 30}},
                 {{"name", " "}, {"url", " "}, {"command", {" "}}},
                 {{"name", "web"}, {"url", " http://127.0.0.1:9/mcp "}}}}};
  ASSERT_EQ(Call("PUT", "/v1/agent/plugins", edit).status, 200);
  // Blanks are trimmed and empty command parts dropped, so " node ", "", " s.js " becomes node,
  // s.js. The entry whose fields are all blank vanishes, and "web" gets no token or timeout it was
  // not given.
  EXPECT_EQ(Settings()["plugins"],
            (Json{{{"name", "srv"}, {"command", {"node", "s.js"}}, {"token", "tok-1"},
                   {"timeout", 30}},
                  {{"name", "web"}, {"url", "http://127.0.0.1:9/mcp"}}}));
  EXPECT_EQ(Settings()["zz_custom"], 1);

  Answer got = Call("GET", "/v1/agent/plugins");
  EXPECT_THAT(got.body, Not(HasSubstr("tok-1")));
  view = got.json();
  EXPECT_EQ(view["explicit"], true);
  ASSERT_EQ(view["plugins"].size(), 2u);
  // The view spells out fields that the file leaves out, such as the empty url, and hasToken
  // stands in for the token.
  EXPECT_EQ(view["plugins"][0], (Json{{"name", "srv"}, {"command", {"node", "s.js"}}, {"url", ""},
                                      {"token", ""}, {"timeout", 30}, {"hasToken", true}}));
  EXPECT_EQ(view["plugins"][1]["hasToken"], false);

  // The view sent back as it came keeps the stored token.
  view["plugins"][0]["name"] = "srv ";
  ASSERT_EQ(Call("PUT", "/v1/agent/plugins", view).status, 200);
  // The view carries an empty token, so the stored one has to be found by name, and "srv " matches
  // "srv" once trimmed.
  EXPECT_EQ(Settings()["plugins"][0]["token"], "tok-1");

  // An empty explicit list stays (discovery off); explicit false removes it.
  ASSERT_EQ(Call("PUT", "/v1/agent/plugins", {{"explicit", true}, {"plugins", Json::array()}}).status,
            200);
  // An empty array and an absent key mean different things, so the file must keep the key here and
  // lose it after the next PUT.
  EXPECT_EQ(Settings()["plugins"], Json::array());
  ASSERT_EQ(Call("PUT", "/v1/agent/plugins", {{"explicit", false}}).status, 200);
  EXPECT_FALSE(Settings().contains("plugins"));
  EXPECT_EQ(Call("GET", "/v1/agent/plugins").json()["explicit"], false);
}

TEST_F(AgentConfigTest, SkillListDescriptions) {
  const std::string long_text(100, 'a');
  // Each é takes two bytes in UTF-8, so this is 81 characters in 162 bytes. The limit counts
  // characters: the expected text keeps 80 of them, which is 160 bytes, and no character is cut in
  // half.
  const std::string wide = [] {
    std::string s;
    for (int i = 0; i < 81; ++i) s += "é";
    return s;
  }();
  // A description comes from the front matter if it is not empty, otherwise from the first body
  // line that is neither blank nor a heading. Front matter must open on the first line and may
  // close with --- or with three dots. Exactly 80 characters stay whole; more are cut to 80 plus
  // an ellipsis.
  struct Row {
    std::string name, content, description;
  } rows[] = {
      {"body", "# Title\n\n  First line here.  \nSecond", "First line here."},
      {"dquoted", "---\nname: x\ndescription: \"Quoted desc\"\n---\nBody", "Quoted desc"},
      {"squoted", "---\ndescription: 'single'\n...\nbody", "single"},
      {"emptyfm", "---\ndescription: \"\"\n---\n# H\n\nBody line", "Body line"},
      {"nodesc", "---\nname: y\n---\nAfter matter", "After matter"},
      {"lateopen", "text before\n---\ndescription: not this", "text before"},
      {"long", long_text, std::string(80, 'a') + "…"},
      {"runes", wide, wide.substr(0, 160) + "…"},
      {"exact", std::string(80, 'b'), std::string(80, 'b')},
      {"headings", "# Only\n## headings\n\n", ""},
  };
  for (const Row& r : rows) home_.Write("skills/" + r.name + "/SKILL.md", r.content);
  // Of these four extra folders only "off" belongs in the list. One has no skill file, one starts
  // with a dot, and one is a symbolic link to a folder outside.
  home_.Write("skills/off/SKILL.md.disabled", "Disabled one");
  home_.Write("skills/empty/README", "no skill file");
  home_.Write("skills/.hidden/SKILL.md", "hidden");
  home_.Write("outside/SKILL.md", "outside");
  ASSERT_EQ(::symlink(home_.Join("outside").c_str(), home_.Join("skills/linked").c_str()), 0);
  StartServer();

  Answer got = Call("GET", "/v1/agent/skills");
  ASSERT_EQ(got.status, 200);
  Json list = got.json();
  EXPECT_EQ(list["path"], home_.Join("skills"));
  EXPECT_EQ(list["writable"], true);
  // The map gives access by name; the vector keeps the order of the answer, which the map would
  // lose.
  std::map<std::string, Json> by_name;
  std::vector<std::string> order;
  for (const Json& s : list["skills"]) {
    by_name[s["name"]] = s;
    order.push_back(s["name"]);
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  // The ten rows plus "off" make eleven, so an entry that should have been left out shows up here.
  EXPECT_EQ(order.size(), std::size(rows) + 1) << got.body;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Looking up an absent name with [] would add a null entry, so presence is checked first.
    ASSERT_TRUE(by_name.count(r.name));
    EXPECT_EQ(by_name[r.name]["description"], r.description);
    EXPECT_EQ(by_name[r.name]["disabled"], false);
    EXPECT_EQ(by_name[r.name]["path"], home_.Join("skills/" + r.name + "/SKILL.md"));
  }
  EXPECT_EQ(by_name["off"],
            (Json{{"name", "off"}, {"description", "Disabled one"},
                  {"path", home_.Join("skills/off/SKILL.md.disabled")}, {"disabled", true}}));
}

TEST_F(AgentConfigTest, SkillFilesWriteReadToggleDelete) {
  StartServer();
  // Nothing exists under skills yet, so this PUT must also create the folders.
  ASSERT_EQ(Call("PUT", "/v1/agent/skills/new", {{"content", "# S\nDoes things"}}).status, 200);
  struct stat st;
  ASSERT_EQ(::stat(home_.Join("skills/new/SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Call("GET", "/v1/agent/skills/new").json(), (Json{{"content", "# S\nDoes things"}}));

  // Disabling and enabling are idempotent; the text stays readable.
  struct Step {
    // present and absent are the file names expected after the step: the state is kept in the name
    // of the file, not in its content.
    bool enabled;
    const char* present;
    const char* absent;
  } steps[] = {{false, "SKILL.md.disabled", "SKILL.md"},
               {false, "SKILL.md.disabled", "SKILL.md"},
               {true, "SKILL.md", "SKILL.md.disabled"},
               {true, "SKILL.md", "SKILL.md.disabled"}};
  // Each state is asked for twice in a row; the repeat must succeed and change nothing.
  for (const Step& s : steps) {
    Answer got = Call("POST", "/v1/agent/skills/new/enabled", {{"enabled", s.enabled}});
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_TRUE(base::PathExists(home_.Join(std::string("skills/new/") + s.present)));
    EXPECT_FALSE(base::PathExists(home_.Join(std::string("skills/new/") + s.absent)));
    EXPECT_EQ(Call("GET", "/v1/agent/skills/new").json()["content"], "# S\nDoes things");
    // Index 0 is enough because "new" is the only skill in this home.
    EXPECT_EQ(Call("GET", "/v1/agent/skills").json()["skills"][0]["disabled"], !s.enabled);
  }

  // A nested folder proves that the delete removes the whole tree and not just SKILL.md.
  home_.Write("skills/new/extra/deep.txt", "x");
  EXPECT_EQ(Call("DELETE", "/v1/agent/skills/new").status, 200);
  EXPECT_FALSE(base::PathExists(home_.Join("skills/new")));
  for (auto [method, path] : {std::pair{"GET", "/v1/agent/skills/new"},
                              {"DELETE", "/v1/agent/skills/new"},
                              {"POST", "/v1/agent/skills/new/enabled"}}) {
    // method is a plain C string, so one side is made a std::string; == on two pointers would
    // compare addresses. The empty Json() is null and sends no body.
    Answer got = Call(method, path, method == std::string("POST") ? Json{{"enabled", false}} : Json());
    EXPECT_EQ(got.status, 404) << method << " " << path;
    EXPECT_EQ(got.json()["error"]["message"], "技能不存在: new");
  }
}

TEST_F(AgentConfigTest, SkillNamesThatLeaveTheFolderAreRefused) {
  // The file outside the skills folder is the thing to protect. It can be reached through a linked
  // folder and through a linked SKILL.md inside a real folder, and both ways are tried.
  home_.Write("outside/SKILL.md", "secret");
  home_.Write("skills/real/keep.txt", "x");
  ASSERT_EQ(::symlink(home_.Join("outside").c_str(), home_.Join("skills/linked").c_str()), 0);
  home_.Write("skills/filelink/keep.txt", "x");
  ASSERT_EQ(::symlink(home_.Join("outside/SKILL.md").c_str(),
                      home_.Join("skills/filelink/SKILL.md").c_str()),
            0);
  StartServer();
  // Names are percent-encoded so that they reach the server as one path segment: %2E%2E is "..",
  // %2F a slash, %5C a backslash and %00 a zero byte. The zero byte must be refused too, but
  // without blaming the parameter "name".
  struct Case {
    std::string name;  // as sent in the path
    bool named;        // refused by the name check (param "name")
  } cases[] = {
      {"%2E%2E", true}, {"%2E", true},   {"a%2Fb", true}, {"..%2Foutside", true},
      {"a%5Cb", true},  {"a%00b", false}, {"linked", true},
  };
  for (const Case& c : cases) {
    // Reading, writing, deleting and toggling are each tried with every name, since any one of
    // them could step outside on its own.
    for (const char* method : {"GET", "PUT", "DELETE", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + c.name);
      std::string path = "/v1/agent/skills/" + c.name;
      Json body;
      if (method == std::string("PUT")) body = {{"content", "pwned"}};
      if (method == std::string("POST")) {
        path += "/enabled";
        body = {{"enabled", false}};
      }
      Answer got = Call(method, path, body);
      EXPECT_EQ(got.status, 400) << got.body;
      if (c.named) {
        EXPECT_EQ(got.json()["error"]["param"], "name");
      }
    }
  }
  // The link to a file is never followed for reading.
  Answer got = Call("GET", "/v1/agent/skills/filelink");
  // Which error is returned is left open; what counts is that neither success nor the linked text
  // comes back.
  EXPECT_NE(got.status, 200);
  EXPECT_THAT(got.body, Not(HasSubstr("secret")));
  EXPECT_EQ(base::ReadFile(home_.Join("outside/SKILL.md")).value_or(""), "secret");
  EXPECT_TRUE(base::PathExists(home_.Join("outside/SKILL.md")));
  EXPECT_THAT(qx::testrun::ListDir(home_.Join("outside")), ElementsAre("SKILL.md"));
  // The listings are exact, so a file created, renamed or deleted by one of the refused requests
  // would show. "server" is the folder the server itself made for its token.
  EXPECT_THAT(qx::testrun::ListDir(home_.path()),
              ::testing::UnorderedElementsAre("outside", "skills", "server"));
  EXPECT_THAT(qx::testrun::ListDir(home_.Join("skills")),
              ::testing::UnorderedElementsAre("real", "linked", "filelink"));
  EXPECT_THAT(qx::testrun::ListDir(home_.Join("skills/real")), ElementsAre("keep.txt"));
}

TEST_F(AgentConfigTest, UnparsableSettingsAreNeverReplaced) {
  // The first text is not valid JSON; the second parses but has a string where a number belongs.
  // Both count as unreadable settings.
  const std::string broken = "{\"providers\": {\"a\": {\"api_key\": \"sk-x\"}},  oops\n";
  for (const std::string& text : {broken, std::string("{\"max_steps\": \"seven\"}\n")}) {
    SCOPED_TRACE(text);
    home_.Write("settings.json", text, 0600);
    // Started once, in the first round. The second text is written while the server runs, so the
    // server must look at the file again for each request.
    if (!server_) StartServer();
    Answer view = Call("GET", "/v1/agent/models");
    EXPECT_EQ(view.status, 200);
    // Reading still works and shows an empty view. Saving that view back would wipe the user's
    // file, which is why the PUTs below must be refused.
    EXPECT_EQ(view.json()["providers"], Json::array());
    for (auto [path, body] :
         {std::pair{"/v1/agent/models", Json{{"providers", Json::array()}, {"default", "x/y"}}},
          {"/v1/agent/plugins", Json{{"explicit", true}, {"plugins", Json::array()}}}}) {
      Answer got = Call("PUT", path, body);
      EXPECT_EQ(got.status, 409) << path;
      EXPECT_THAT(std::string(got.json()["error"]["message"]), HasSubstr("设置文件无法解析"));
      EXPECT_THAT(std::string(got.json()["error"]["message"]), HasSubstr(home_.Join("settings.json")));
      // Compared byte for byte, so even a rewrite with the same meaning would fail.
      EXPECT_EQ(base::ReadFile(home_.Join("settings.json")).value_or(""), text);
    }
  }
}

// A PUT of models racing with a configuration command: each reads the file
// as it is under the lock, so neither loses the other's change.
TEST_F(AgentConfigTest, ConcurrentWritersBothSurvive) {
  StartServer();
  // The race may fall either way in a single round, so several rounds raise the chance that the
  // two writers overlap.
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    // Puts the file back to the same start, so that no round can pass on what an earlier one left
    // behind.
    WriteSettings({{"providers", {{"old", {{"base_url", "http://old"}}}}}, {"system_prompt", "p"}});
    // The thread shares the fixture but only reads addr_ and token_ through Call. It uses EXPECT
    // because an ASSERT here would leave just the lambda.
    std::thread put([&] {
      Answer got = Call("PUT", "/v1/agent/models",
                        {{"providers", {{{"name", "new"}, {"baseUrl", "http://new"}}}},
                         {"default", "new/m"}});
      EXPECT_EQ(got.status, 200) << got.body;
    });
    qx::testrun::RunOptions o;
    o.env = {"KIV_HOME=" + home_.path()};
    auto run = qx::testrun::RunProgram(BinDir() + "/qx", {"config", "steps", "7"}, o);
    // The join comes before the file is read, so both writers are done, and before run and the
    // thread object go out of scope.
    put.join();
    EXPECT_EQ(run.status, 0) << run.err;
    Json file = Settings();
    // The step count comes from the command, default and providers from the PUT. If either writer
    // had saved a copy read before the other's change, one of these would be back to its old value
    // or absent.
    EXPECT_EQ(file["max_steps"], 7) << file.dump();
    EXPECT_EQ(file["default"], "new/m") << file.dump();
    EXPECT_EQ(file["providers"], (Json{{"new", {{"base_url", "http://new"}}}})) << file.dump();
    EXPECT_EQ(file["system_prompt"], "p");
  }
}

}  // namespace

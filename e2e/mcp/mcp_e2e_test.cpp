// MCP plugins against real servers from the npm registry: the reference
// servers over stdio, a streamable-HTTP server built on the official SDK in
// both of its modes, the conformance runner's client scenarios, and qx run
// as a user would with a plugin in its settings.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "harness/plugin/plugin.h"
#include "testing/qxrun/qx_run.h"

namespace qx {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Reads the variable on each call. An unset variable becomes an empty string, because building a
// std::string from a null pointer is undefined; SetUp takes the empty result as a reason to skip.
std::string SourceDir() {
  const char* d = std::getenv("QX_SOURCE_DIR");
  return d ? d : "";
}

std::string NodeModules() { return base::JoinPath(SourceDir(), "e2e/node_modules"); }

// rel is the path below the scope folder: "server-everything/dist/index.js" becomes
// e2e/node_modules/@modelcontextprotocol/server-everything/dist/index.js under the source tree.
std::string Package(const std::string& rel) {
  return base::JoinPath(NodeModules(), "@modelcontextprotocol/" + rel);
}

// Shared ground for the tests here, which follow two routes. Some load a plugin::Manager in this
// process through Stdio and Load, then send calls through a Registry; others run the built qx as a
// child against a ProviderProgram that gives scripted replies, and read what qx sent to it.
class McpE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty check comes first, so NodeModules is not judged as a path relative to nothing. A
    // skip raised in SetUp also keeps the test body from running.
    if (SourceDir().empty() || !base::IsDir(NodeModules())) {
      GTEST_SKIP() << "e2e/node_modules is not installed (./dev test installs it)";
    }
    if (!base::LookPath("node")) GTEST_SKIP() << "node is not installed";
  }

  // Describes a plugin reached by running a command. The timeout is in seconds, and 0 sets no
  // limit of the test's own; url stays unset, as that is the field the HTTP test fills instead.
  static config::Plugin Stdio(const std::string& name, std::vector<std::string> command,
                              int timeout = 0) {
    config::Plugin p;
    p.name = name;
    p.command = std::move(command);
    p.timeout = timeout;
    return p;
  }

  // A manager loaded with exactly these plugins.
  static std::unique_ptr<plugin::Manager> Load(std::vector<config::Plugin> plugins) {
    config::Settings s;
    s.plugins_listed = true;
    s.plugins = std::move(plugins);
    auto m = std::make_unique<plugin::Manager>();
    // Load reports nothing to its caller here. A plugin that did not connect shows up in
    // Warnings(), which is why the tests assert that it is empty before they touch connections or
    // tools.
    m->Load(s);
    return m;
  }

  // Execute takes its arguments as JSON text, hence the JsonWrite. The background context brings
  // no deadline, so the limit that ends a slow call is the plugin's own timeout.
  static tools::Result Call(tools::Registry& reg, const std::string& tool, const base::Json& args) {
    return reg.Execute(base::Background(), tool, base::JsonWrite(args));
  }

  // KIV_HOME and HOME both point into the temporary home, so qx finds the settings.json a test
  // wrote there and not the user's. The provider address leads to the scripted provider.
  std::vector<std::string> QxEnv(const std::string& provider_url) const {
    return {"KIV_HOME=" + home_.path(),
            "OPENAI_BASE_URL=" + provider_url,
            "OPENAI_API_KEY=sk-mcp-e2e",
            "KIV_MODEL=fake-model",
            "TERM=dumb",
            "PATH=/usr/local/bin:/usr/bin:/bin",
            "HOME=" + home_.path()};
  }

  // home_ holds the settings and helper scripts, ws_ is the working folder of the one-shot run.
  // Keeping them apart means qx has to find its settings through the environment, not the current
  // folder.
  testrun::TempTree home_, ws_;
};

TEST_F(McpE2ETest, ServerEverythingOverStdio) {
  auto m = Load({Stdio("everything", {"node", Package("server-everything/dist/index.js"), "stdio"},
                       /*timeout=*/2)});
  // Fatal, like the size check after it, because the following lines index the first connection.
  ASSERT_THAT(m->Warnings(), ::testing::IsEmpty());
  ASSERT_EQ(m->Conns().size(), 1u);
  EXPECT_FALSE(m->Conns()[0]->DeadErr());
  // Only some names are required, so a server that offers more tools still passes.
  std::vector<std::string> names;
  for (const auto& [name, info] : m->Tools()) names.push_back(name);
  EXPECT_THAT(
      names, IsSupersetOf({"echo", "get-sum", "get-tiny-image", "trigger-long-running-operation"}));

  tools::Registry reg;
  (void)m->RegisterInto(reg);
  tools::Result echo = Call(reg, "echo", {{"message", "hello plugin"}});
  EXPECT_EQ(echo.err, "");
  EXPECT_THAT(echo.text, HasSubstr("hello plugin"));
  tools::Result sum = Call(reg, "get-sum", {{"a", 2}, {"b", 40}});
  EXPECT_THAT(sum.text, HasSubstr("42"));
  tools::Result image = Call(reg, "get-tiny-image", base::Json::object());
  // Fatal because images[0] is read next; the text is printed since it would hold the server's
  // explanation.
  ASSERT_FALSE(image.images.empty()) << image.text;
  EXPECT_EQ(image.images[0].mime, "image/png");
  EXPECT_FALSE(image.images[0].b64.empty());

  // A call that outlasts the plugin's 2 s limit fails with the deadline, and
  // the plugin still answers afterwards.
  tools::Result slow =
      Call(reg, "trigger-long-running-operation", {{"duration", 30}, {"steps", 3}});
  // The tool is asked to run for 30 s against the limit of 2 s, so a finished call cannot be
  // mistaken for a timed-out one.
  EXPECT_THAT(slow.err, HasSubstr("context deadline exceeded"));
  EXPECT_THAT(Call(reg, "echo", {{"message", "again"}}).text, HasSubstr("again"));
  m->Close();
}

TEST_F(McpE2ETest, ServerFilesystemRootedInATemporaryFolder) {
  // Declared before the manager and so destroyed after it: the folder outlives the server that is
  // rooted in it.
  testrun::TempTree root;
  root.Write("notes/a.txt", "plugin file text\n");
  auto m = Load({Stdio("fs", {"node", Package("server-filesystem/dist/index.js"), root.path()})});
  ASSERT_THAT(m->Warnings(), ::testing::IsEmpty());
  tools::Registry reg;
  (void)m->RegisterInto(reg);
  // The calls below would also yield a text if the tool were not registered, so its presence is
  // settled first.
  ASSERT_TRUE(reg.Has("read_text_file"));
  ASSERT_TRUE(reg.Has("list_directory"));
  EXPECT_THAT(Call(reg, "read_text_file", {{"path", root.Join("notes/a.txt")}}).text,
              HasSubstr("plugin file text"));
  EXPECT_THAT(Call(reg, "list_directory", {{"path", root.path()}}).text, HasSubstr("notes"));
  // The server's own refusal is a tool error, not a failed call.
  tools::Result outside = Call(reg, "read_text_file", {{"path", "/etc/hostname"}});
  EXPECT_FALSE(outside.err.empty());
  // A call that failed on the plugin's side would start with this prefix. Its absence, with err
  // still set, tells a refusal by the server from a broken connection.
  EXPECT_THAT(outside.text, ::testing::Not(StartsWith("error: 插件")));
  m->Close();
}

// The SDK's streamable-HTTP server started in one of its modes; its URL is
// read from its first line of output.
class SdkServer {
 public:
  // A constructor cannot use the fatal ASSERT macros, which return from the function. Failures are
  // recorded with EXPECT and leave url_ empty, and the test then stops at its check of the URL
  // prefix.
  explicit SdkServer(const std::string& mode) {
    base::Command cmd;
    cmd.program = "node";
    cmd.args = {base::JoinPath(SourceDir(), "e2e/mcp/http_server.mjs"), mode};
    cmd.dir = base::JoinPath(SourceDir(), "e2e");
    // The pipe is how the address gets here: the server prints its URL as the first line.
    cmd.std_out = base::Stdio::Pipe();
    auto p = base::Process::Start(std::move(cmd));
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return;
    proc_ = std::move(*p);
    base::LineReader lines(proc_.StdoutFd());
    // Bounds the wait for that line, so a server that starts but prints nothing fails the test
    // after 60 s instead of hanging it.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
    auto line = lines.ReadLine(ctx);
    cancel();
    EXPECT_TRUE(line) << line.error().Message();
    if (line) url_ = *line;
  }
  const std::string& URL() const { return url_; }

 private:
  base::Process proc_;  // killed and reaped with the object
  std::string url_;
};

TEST_F(McpE2ETest, SdkHttpServerInBothModes) {
  for (std::string mode : {"stateless", "sessions"}) {
    SCOPED_TRACE(mode);
    // A fresh server for each mode, declared before the manager so that the connection goes away
    // before the process does.
    SdkServer server(mode);
    ASSERT_THAT(server.URL(), StartsWith("http://127.0.0.1:"));
    config::Plugin p;
    p.url = server.URL();
    auto m = Load({p});
    ASSERT_THAT(m->Warnings(), ::testing::IsEmpty());
    auto conns = m->Conns();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0]->Name(), "127.0.0.1");
    EXPECT_EQ(conns[0]->Mode(), "http");
    EXPECT_EQ(conns[0]->Client()->Info().server_name, "sdk-" + mode);
    auto tools = m->Tools();
    EXPECT_TRUE(tools["shout"].read_only);
    EXPECT_FALSE(tools["mode"].read_only);
    // The local variable tools does not get in the way: a name before :: is looked up among
    // namespaces and types only.
    tools::Registry reg;
    // The result names the tools not marked read-only, so "mode" is listed and "shout" is not.
    // Both are registered all the same, as the two calls below show.
    EXPECT_THAT(m->RegisterInto(reg), ::testing::ElementsAre("mode"));
    EXPECT_EQ(Call(reg, "shout", {{"text", "quiet"}}).text, "QUIET");
    // A session server refuses every message after the handshake that does
    // not carry its session id; this call is the second after it.
    EXPECT_EQ(Call(reg, "mode", base::Json::object()).text, mode);
    m->Close();
  }
}

// The runner plays the MCP server and starts the client command itself, while qx gets its model
// replies from the scripted provider. The runner's exit status is the verdict on the scenario.
TEST_F(McpE2ETest, ConformanceClientScenarios) {
  struct Case {
    std::string scenario;
    base::Json replies;
  };
  // Each entry in replies answers one model request. "initialize" needs a single closing answer;
  // "tools_call" needs one reply that asks for add_numbers and another that ends the task.
  std::vector<Case> cases = {
      {"initialize", base::Json::array({"done"})},
      {"tools_call",
       base::Json::array(
           {testrun::ToolCallReply("c1", "add_numbers", {{"a", 2}, {"b", 3}}), "done"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    testrun::ProviderProgram provider(base::Json{{"replies", c.replies}});
    testrun::TempTree results;
    testrun::RunOptions opts;
    opts.dir = results.path();
    opts.env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                "HOME=" + home_.path(),
                "OPENAI_BASE_URL=" + provider.URL(),
                "OPENAI_API_KEY=sk-mcp-e2e",
                "KIV_MODEL=fake-model",
                "TERM=dumb",
                "QX_BIN=" + testrun::BinDir() + "/qx"};
    opts.timeout = 180s;
    const std::string e2e = base::JoinPath(SourceDir(), "e2e");
    auto run = testrun::RunProgram(
        "node",
        {"--import", e2e + "/mcp/node20_fs.mjs", Package("conformance/dist/index.js"), "client",
         "--command", e2e + "/mcp/conformance_client.sh", "--scenario", c.scenario},
        opts);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    if (c.scenario == "tools_call") {
      auto reqs = provider.Requests();
      // The first request brought back the tool call, the second carries its result as the last
      // message. For 2 and 3 that is the server's sentence with 5.
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(testrun::LastMessage(reqs[1]), "The sum of 2 and 3 is 5");
    }
  }
}

TEST_F(McpE2ETest, OneShotTaskUsesAPluginAndBrokenPluginsOnlyWarn) {
  // Three broken plugins beside a working one: a missing program, a server
  // that exits at once, one that prints garbage and never answers.
  std::string exits =
      home_.Write("bin/exits", "#!/bin/sh\necho 'cannot start' >&2\nexit 1\n", 0755);
  // Answering each line with text that is not JSON keeps the process alive and talking, so the
  // handshake can end only by running out of time.
  std::string garbage = home_.Write(
      "bin/garbage", "#!/bin/sh\nwhile read -r line; do echo 'this is not JSON'; done\n", 0755);
  // Braces stand for objects and arrays alike: a list of name and value pairs is an object, while
  // {exits} is an array of one string. Providers are empty because the provider comes from the
  // environment in QxEnv.
  base::Json settings = {
      {"providers", base::Json::object()},
      {"plugins",
       {{{"name", "everything"},
         {"command", {"node", Package("server-everything/dist/index.js"), "stdio"}}},
        {{"name", "missing"}, {"command", {home_.Join("bin/no-such-server")}}},
        {{"name", "exits"}, {"command", {exits}}},
        {{"name", "garbage"}, {"command", {garbage}}}}},
  };
  home_.Write("settings.json", base::JsonWrite(settings), 0600);

  testrun::ProviderProgram provider(base::Json{
      {"replies",
       {testrun::ToolCallReply("c1", "echo", {{"message", "from the model"}}), "all done"}}});
  testrun::RunOptions opts;
  opts.dir = ws_.path();
  opts.env = QxEnv(provider.URL());
  // Has to leave room for the garbage plugin, whose handshake lasts until its deadline.
  opts.timeout = 120s;
  auto run = testrun::RunProgram(testrun::BinDir() + "/qx", {"echo something"}, opts);
  // Three of the four plugins fail, yet the task must still end with status 0.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("all done"));
  auto reqs = provider.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_THAT(testrun::LastMessage(reqs[1]), HasSubstr("from the model"));

  // The model was offered the plugin's tools and told which plugins failed.
  std::vector<std::string> offered;
  // The first request holds the full offer. "read" is expected beside the plugin's tools, so
  // plugins add to the list and do not replace it.
  for (const auto& t : reqs[0]["tools"]) offered.push_back(t["function"]["name"]);
  EXPECT_THAT(offered, IsSupersetOf({"echo", "get-sum", "read"}));
  std::string system = reqs[0]["messages"][0]["content"];
  EXPECT_THAT(system, HasSubstr("## 插件状态\n以下插件不可用"));
  EXPECT_THAT(system, HasSubstr("插件 missing 连接失败: 启动插件 "));
  // Depending on when it goes, the exit shows as the end of its output (with
  // what it said on stderr) or as a refused write.
  EXPECT_THAT(system, HasSubstr("插件 exits 连接失败: initialize 握手失败: "));
  EXPECT_THAT(system,
              HasSubstr("插件 garbage 连接失败: initialize 握手失败: context deadline exceeded"));

  // Nothing the plugins started outlives qx.
  EXPECT_THAT(testrun::RunProgram(
                  "/bin/sh",
                  {"-c", "ps -eo args | grep -F " + home_.path() + " | grep -v grep || true"}, opts)
                  .out,
              ::testing::IsEmpty());

  // The listing: every plugin, its state, its tools, then the warnings.
  auto list = testrun::RunProgram(testrun::BinDir() + "/qx", {"plugins"}, opts);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, StartsWith("插件 4 个（自动发现目录: " + home_.Join("plugins") + "）：\n"));
  EXPECT_THAT(list.out, HasSubstr("\n[已连接] everything  stdio: node "));
  EXPECT_THAT(list.out, HasSubstr("\n    工具 "));
  // Both entries are matched as one string, which also fixes their order and that nothing stands
  // between them.
  EXPECT_THAT(list.out, HasSubstr("\n    - echo（只读）\n    - get-annotated-message（只读）\n"));
  EXPECT_THAT(list.out, HasSubstr("\n[不可用] missing  stdio: " + home_.Join("bin/no-such-server") +
                                  "\n    错误: 启动插件 "));
  EXPECT_THAT(list.out, HasSubstr("\n警告:\n  - 插件 missing 连接失败: "));

  auto usage = testrun::RunProgram(testrun::BinDir() + "/qx", {"plugins", "extra"}, opts);
  EXPECT_EQ(usage.status, 1);
  // The whole of stderr is compared, so any extra output on this path fails the test.
  EXPECT_EQ(usage.err,
            "未知参数: [extra]\n用法: qx plugins [download [名称...] [-version 版本]]\n");

  // Replaces the earlier settings in the same home. opts still points there, so this run sees a
  // list that is present but empty.
  home_.Write("settings.json", R"({"providers":{},"plugins":[]})", 0600);
  auto none = testrun::RunProgram(testrun::BinDir() + "/qx", {"plugins"}, opts);
  EXPECT_EQ(none.out, "没有插件。\n\n自动发现目录: " + home_.Join("plugins") +
                          "（放入可执行文件即接入，qx plugins download 可从官方下载）\n或在 " +
                          home_.Join("settings.json") +
                          " 配置 \"plugins\"（本地 command / 远程 url，见 docs/plugins.md）\n");
}

}  // namespace
}  // namespace qx

/*
 * Runs the plugin manager against real child processes: bash scripts that answer JSON-RPC requests
 * line by line from data files lying beside them. The fixture writes a script with its data and
 * wraps its path in a stdio plugin entry; the tests pass such entries to ResolveEntries or
 * Manager::Load and check names, order, warnings and which plugin owns a tool. The load test
 * carries one manager on through registration, calls through a registry, a repeated Load and
 * Close, each step relying on the state left by the one before. Name derivation and result
 * conversion need no server and are checked from tables.
 */
#include "base/json_value.h"
#include "harness/plugin/plugin.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "harness/tools/fs_testutil.h"

namespace qx::plugin {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// A stdio server in bash: it offers the tools of <script>.tools and answers
// every call with <script>.result; with <script>.delay it sleeps that long
// before its first answer.
constexpr std::string_view kServer = R"SH(#!/bin/bash
[ -f "$0.delay" ] && sleep "$(cat "$0.delay")"
while IFS= read -r line; do
  id=${line#*\"id\":}; id=${id%%[,\}]*}
  case "$line" in
    *'"method":"initialize"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2025-06-18","serverInfo":{"name":"srv","version":"1.2"}}}\n' "$id" ;;
    *'"method":"tools/list"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":%s}}\n' "$id" "$(cat "$0.tools")" ;;
    *'"method":"tools/call"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":%s}\n' "$id" "$(cat "$0.result")" ;;
  esac
done
)SH";

class PluginTest : public ::testing::Test {
 protected:
  // A server script named `name` in the test folder.
  std::string Server(const std::string& name, const std::string& tools,
                     const std::string& result = R"({"content":[]})",
                     const std::string& delay = "") {
    // Each answer must stay on one line.
    auto one_line = [](std::string s) {
      // Raw newlines cannot occur inside a JSON string, so the ones replaced here only separate
      // tokens and the value stays the same.
      std::replace(s.begin(), s.end(), '\n', ' ');
      return s;
    };
    // The script finds its data through $0, so the files below must be named exactly path plus
    // suffix. It is started directly by its path, hence the executable mode.
    std::string path = dir_.Write("bin/" + name, std::string(kServer), 0755);
    dir_.Write("bin/" + name + ".tools", one_line(tools));
    dir_.Write("bin/" + name + ".result", one_line(result));
    // Without a .delay file the script skips the sleep; the text is passed to sleep as it is, so
    // "0.5" means half a second.
    if (!delay.empty()) dir_.Write("bin/" + name + ".delay", delay);
    return path;
  }

  // An empty name leaves PluginName to derive one from the command.
  static config::Plugin Stdio(const std::string& path, const std::string& name = "") {
    config::Plugin p;
    p.name = name;
    p.command = {path};
    return p;
  }

  tools::testutil::TempDir dir_;
};

TEST_F(PluginTest, PluginNames) {
  struct Case {
    config::Plugin p;
    std::string want;
  };
  auto url = [](std::string u) {
    config::Plugin p;
    p.url = std::move(u);
    return p;
  };
  // Both slash kinds end a folder part, and the extension stays: "C:\\tools\\srv.exe" gives
  // "srv.exe". A URL loses scheme, port, path and query, and one without a scheme is still cut at
  // "?". With neither command nor URL the name is empty.
  std::vector<Case> cases = {
      {Stdio("/usr/bin/srv", "given"), "given"},
      {Stdio("/usr/local/bin/srv"), "srv"},
      {Stdio("C:\\tools\\srv.exe"), "srv.exe"},
      {url("https://mcp.example.com:8443/v1?x=1"), "mcp.example.com"},
      {url("http://host/path"), "host"},
      {url("host?q"), "host"},
      {config::Plugin{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginName(c.p), c.want) << c.want;
}

TEST_F(PluginTest, DiscoveryTakesOnlyExecutableRegularFiles) {
  const std::string dir = dir_.Mkdir("plugins");
  dir_.Write("plugins/search", "#!/bin/sh\n", 0755);
  dir_.Write("plugins/zeta", "#!/bin/sh\n", 0700);
  dir_.Write("plugins/plain", "x", 0644);
  // All of these are executable, so it is their names that exclude them; "plain" above fails by
  // its mode alone.
  for (const char* skipped : {"notes.md", "README.md", "search.old", "search.old.1", ".hidden"}) {
    dir_.Write(std::string("plugins/") + skipped, "#!/bin/sh\n", 0755);
  }
  dir_.Mkdir("plugins/folder");
  // The link leads to an accepted program, so its absence from the result shows that links are not
  // followed.
  ASSERT_EQ(::symlink(dir_.Join("plugins/search").c_str(), dir_.Join("plugins/link").c_str()), 0);

  config::Settings none;  // no "plugins" key
  std::vector<std::string> names;
  for (const auto& p : ResolveEntries(none, dir)) names.push_back(p.name);
  EXPECT_THAT(names, ElementsAre("search", "zeta"));

  // A configured plugin keeps its place and its name; the first of a name
  // wins; an explicit list, even an empty one, turns discovery off.
  config::Settings listed;
  listed.plugins_listed = true;
  // The first two both derive the name "one", so /b/one is dropped; the third has its name set and
  // would otherwise be "two".
  listed.plugins = {Stdio("/a/one"), Stdio("/b/one"), Stdio("/c/two", "search")};
  names.clear();
  for (const auto& p : ResolveEntries(listed, dir)) names.push_back(p.name + "=" + p.command[0]);
  EXPECT_THAT(names, ElementsAre("one=/a/one", "search=/c/two"));
  config::Settings empty;
  // The folder still holds two usable programs, so the empty result shows that the flag decides,
  // not the length of the list.
  empty.plugins_listed = true;
  EXPECT_TRUE(ResolveEntries(empty, dir).empty());
  EXPECT_TRUE(IsStaleOldName("x.old") && IsStaleOldName("x.old.2") && !IsStaleOldName("old"));
}

TEST_F(PluginTest, LoadAcceptsRejectsAndWarnsInListOrder) {
  // "first" is slow to start, so "second" finishes listing before it; the
  // shared tool still goes to "first", the earlier one in the list.
  std::string first =
      Server("first",
             R"([{"name":"read"},{"name":"bad name"},
                                {"name":"look","description":"Looks.","annotations":{"readOnlyHint":true},
                                 "inputSchema":{"type":"object","properties":{"q":{"type":"string"}}}},
                                {"name":"shared"}])",
             R"({"content":[{"type":"text","text":"one"},{"type":"image","data":"AAAA"},
                                {"type":"audio","data":"x"},{"type":"text","text":"two"}]})",
             "0.5");
  std::string second =
      Server("second", R"([{"name":"shared"},{"name":"poke","inputSchema":{"type":"object"}}])",
             R"({"content":[],"isError":true})");
  config::Settings s;
  s.plugins_listed = true;
  // "gone" names a program that does not exist and "nothing" has neither command nor URL: the
  // first still gets a Conn, the second only a warning.
  s.plugins = {Stdio(first), Stdio(second), Stdio(dir_.Join("missing"), "gone"),
               config::Plugin{.name = "nothing"}};
  Manager m;
  m.Load(s, dir_.Join("plugins"));

  auto missing = dir_.Join("missing");
  // The order matters here: the last two entries can fail while "first" is still sleeping, yet
  // their warnings come last.
  EXPECT_THAT(m.Warnings(),
              ElementsAre("插件 first: 工具 \"read\" 与内置工具重名，跳过",
                          "插件 first: 工具名 \"bad name\" 不合法（限 [a-zA-Z0-9_-]{1,64}），跳过",
                          "工具 \"shared\" 在多个插件中重复出现，取先连接者（first）",
                          StartsWith("插件 gone 连接失败: 启动插件 " + missing + ": "),
                          "插件 \"nothing\": command 与 url 均未配置，跳过"));
  auto conns = m.Conns();
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_EQ(conns[0]->Name(), "first");
  EXPECT_EQ(conns[0]->Mode(), "stdio");
  EXPECT_EQ(conns[0]->Where(), first);
  EXPECT_EQ(conns[0]->Client()->Info().server_version, "1.2");
  EXPECT_EQ(conns[2]->Name(), "gone");
  EXPECT_TRUE(conns[2]->DeadErr());
  auto tools = m.Tools();
  // Six tools are offered; "read", "bad name" and the second "shared" fall away, which leaves
  // three.
  EXPECT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools["shared"].plugin, "first");
  EXPECT_TRUE(tools["look"].read_only);
  // A tool without the readOnlyHint annotation counts as a writer.
  EXPECT_FALSE(tools["poke"].read_only);

  // This connection has no client, so the call must return the stored connect error.
  auto dead = conns[2]->CallTool(base::Background(), "x", "{}");
  ASSERT_FALSE(dead);
  EXPECT_THAT(dead.error().Message(), StartsWith("插件 gone 不可用: 启动插件 "));

  // Registration: own names and definitions; the writers come back for
  // the plan-mode guard.
  tools::Registry reg;
  EXPECT_THAT(m.RegisterInto(reg), ElementsAre("poke", "shared"));
  // The map sorts by name, so the check below does not depend on the registry's order.
  std::map<std::string, std::pair<std::string, std::string>> defs;
  for (const auto& d : reg.Defs()) defs[d.name] = {d.description, d.parameters};
  // The plugin's name is appended even to an empty description, hence the leading blank lines. A
  // missing schema ("shared") and one without properties ("poke") both end up with an empty
  // properties object.
  EXPECT_THAT(
      defs,
      ElementsAre(
          Pair("look", Pair("Looks.\n\n[kiv 插件 first]",
                            R"({"type":"object","properties":{"q":{"type":"string"}}})")),
          Pair("poke", Pair("\n\n[kiv 插件 second]", R"({"type":"object","properties":{}})")),
          Pair("shared", Pair("\n\n[kiv 插件 first]", R"({"type":"object","properties":{}})"))));

  tools::Result r = reg.Execute(base::Background(), "look", R"({"q":"x"})");
  // The text parts and the audio placeholder keep their order, while the image between them moves
  // to images without leaving a line.
  EXPECT_EQ(r.text, "one\n[audio 内容省略]\ntwo");
  ASSERT_EQ(r.images.size(), 1u);
  // The server sent no mime type, so this is the default.
  EXPECT_EQ(r.images[0].mime, "image/png");
  EXPECT_EQ(r.images[0].b64, "AAAA");
  EXPECT_TRUE(r.err.empty());
  tools::Result failed = reg.Execute(base::Background(), "poke", "");
  // The server reported an error without any text, so a stock message fills both fields.
  EXPECT_EQ(failed.text, "error: 插件工具执行失败");
  EXPECT_EQ(failed.err, "error: 插件工具执行失败");

  // A second Load does nothing; Close ends the servers.
  m.Load(s, dir_.Join("plugins"));
  EXPECT_EQ(m.Conns().size(), 3u);
  m.Close();
  // The local conns still shares ownership of the connections; only the manager's own list is
  // emptied.
  EXPECT_TRUE(m.Conns().empty());
  EXPECT_FALSE(reg.Execute(base::Background(), "look", "{}").err.empty());
}

TEST(ConvertResultTest, Kinds) {
  struct Case {
    mcp::CallResult in;
    std::string text, err;
    size_t images;
  };
  // Content parts are given by position: kind, text, mime type, data. An error that brings its own
  // text keeps it unchanged, without the "error: " prefix of the stock message.
  std::vector<Case> cases = {
      {{{{"text", "a"}, {"image", "", "image/jpeg", "QQ=="}}, false}, "a", "", 1},
      {{{{"audio"}}, false}, "[audio 内容省略]", "", 0},
      {{{}, true}, "error: 插件工具执行失败", "error: 插件工具执行失败", 0},
      {{{{"text", "bad input"}}, true}, "bad input", "bad input", 0},
  };
  for (const auto& c : cases) {
    tools::Result r = ConvertResult(c.in);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.images.size(), c.images);
  }
}

}  // namespace
}  // namespace qx::plugin

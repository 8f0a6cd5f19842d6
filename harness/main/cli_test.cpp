/*
 * Tests the command line at two levels. ReorderFlags, ParseAutoApprove and HelpText are called
 * directly, while the Program tests start the built qx binary through RunQx and compare its exit
 * status and both output streams. RunQx gives each run its own temporary directory and, unless
 * told otherwise, an empty home, so runs do not affect one another. The configuration test passes
 * one shared home on purpose, which makes its steps depend on their order.
 */
#include "harness/main/cli.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "harness/main/config_cmds.h"

namespace qx::cli {
namespace {

TEST(ReorderFlags, MovesValueFlagsFirst) {
  using V = std::vector<std::string>;
  struct Case {
    V in;
    V want;
  };
  // The third case has a flag without a value, which still moves ahead. In the fourth, -y is not a
  // listed flag and stays with the positional arguments; in the fifth, a longer name with the same
  // beginning must not match.
  std::vector<Case> cases = {
      {{"foo", "-version", "1.2", "bar"}, {"-version", "1.2", "foo", "bar"}},
      {{"foo", "--version=2", "bar"}, {"--version=2", "foo", "bar"}},
      {{"foo", "-version"}, {"-version", "foo"}},
      {{"-y", "x", "--version", "3"}, {"--version", "3", "-y", "x"}},
      {{"-versionx", "a"}, {"-versionx", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReorderFlags(c.in, {"version"}), c.want);
}

TEST(ConfigCmd, ParseAutoApprove) {
  struct Case {
    const char* in;
    // nullopt means the word was not recognised, which is different from false.
    std::optional<bool> want;
  };
  // Case does not matter, but the word must match whole: "y" and "nope" are refused although they
  // resemble accepted words, and so are an empty string and a leading space.
  const std::vector<Case> cases = {
      {"1", true},
      {"true", true},
      {"TRUE", true},
      {"yes", true},
      {"On", true},
      {"0", false},
      {"false", false},
      {"False", false},
      {"no", false},
      {"OFF", false},
      {"", std::nullopt},
      {"2", std::nullopt},
      {"flase", std::nullopt},
      {"y", std::nullopt},
      {" on", std::nullopt},
      {"nope", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAutoApprove(c.in), c.want) << c.in;
}

TEST(Help, UsageColumnsLineUp) {
  std::string help = HelpText();
  // The built version is expected to be "dev"; the same text appears in the Program tests below.
  EXPECT_EQ(help.rfind("kiv-harness dev - 零依赖终端 agent harness（qx）\n\n用法:\n", 0), 0u);
  // Descriptions of ASCII and Chinese usages start in the same display column.
  auto line_of = [&](const std::string& usage) {
    // The two spaces before and the one after tie the match to a row's usage column. If the usage
    // is missing, substr throws and the test fails.
    size_t p = help.find("  " + usage + " ");
    return help.substr(p, help.find('\n', p) - p);
  };
  std::string ascii = line_of("qx version");
  std::string wide = line_of("qx <任务描述>");
  // "qx <任务描述>" is 17 bytes but 13 cells wide.
  EXPECT_EQ(ascii.find("版本号"), wide.find("单任务模式") - 4);
  EXPECT_NE(help.find("全屏快捷键:"), std::string::npos);
  EXPECT_NE(help.find("OPENAI_BASE_URL / OPENAI_API_KEY / KIV_MODEL 临时覆盖。\n"),
            std::string::npos);
}

// Runs the built program with a fresh home; returns (status, stdout, stderr).
struct QxRun {
  int status;
  std::string out, err;
};

// `home` empty: a fresh home for this run alone.
QxRun RunQx(const std::string& args, const std::string& env = "", const std::string& home = "") {
  const char* bin = std::getenv("QX_BIN_DIR");
  // Without QX_BIN_DIR, the binary is looked up in a bin directory beside the one holding the test
  // executable.
  std::string dir = bin ? bin : base::Dirname(*base::ExecutablePath()) + "/../bin";
  // mkdtemp replaces the X characters in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/qx-cli-XXXXXX";
  std::string tmp = mkdtemp(tmpl);
  std::string kiv_home = home.empty() ? tmp + "/home" : home;
  // The three variables are removed so that the developer's own settings cannot change the
  // results. The env argument comes after the removals and can set them again for one run. With
  // input from /dev/null, the program sees no terminal and takes its non-interactive paths.
  std::string cmd =
      "cd " + tmp +
      " && env -u OPENAI_BASE_URL -u OPENAI_API_KEY -u KIV_MODEL KIV_HOME=" + kiv_home + " " + env +
      " " + dir + "/qx " + args + " </dev/null >" + tmp + "/out 2>" + tmp + "/err";
  int rc = std::system(cmd.c_str());
  // std::system returns a wait status, not the exit code, so it is decoded with WEXITSTATUS. The
  // output files must be read before the directory is removed.
  QxRun r{WEXITSTATUS(rc), *base::ReadFile(tmp + "/out"), *base::ReadFile(tmp + "/err")};
  std::system(("rm -rf " + tmp).c_str());
  return r;
}

TEST(Program, ExitStatuses) {
  struct Case {
    std::string args;
    int status;
    std::string out_prefix;
    std::string err_prefix;
  };
  // "-h" and "--help" print the program's help on standard output, whereas "-help" reaches the
  // flag parser and its usage goes to standard error.
  std::vector<Case> cases = {
      {"--help", 0, "kiv-harness dev", ""},
      {"-h", 0, "kiv-harness dev", ""},
      {"-help", 0, "", "Usage of qx:"},
      {"-nope", 2, "", "flag provided but not defined: -nope\nUsage of qx:"},
      {"server extra", 2, "",
       "用法: qx server [-addr 127.0.0.1:7400] [-data 目录] [-token 令牌]\n"},
      {"server -bad", 2, "", "flag provided but not defined: -bad\nUsage of server:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    QxRun r = RunQx(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty prefix matches whatever was printed, so an empty string in the table leaves that
    // stream unchecked.
    EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << r.out;
    EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
  }
}

TEST(Program, VersionShowsResolutionAndOverrides) {
  QxRun plain = RunQx("version");
  EXPECT_EQ(plain.status, 0);
  // The path begins with /tmp/ because the fresh home lies inside the run's temporary directory.
  EXPECT_NE(plain.out.find("kiv-harness dev\n配置文件: /tmp/"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("默认模型: default/gpt-4o\n接口地址: https://"), std::string::npos)
      << plain.out;
  // The overrides replace the model and the address while the provider stays "default".
  QxRun env = RunQx("--version", "KIV_MODEL=m2 OPENAI_BASE_URL=http://127.0.0.1:9/v1");
  EXPECT_NE(env.out.find("默认模型: default/m2\n接口地址: http://127.0.0.1:9/v1\n"),
            std::string::npos)
      << env.out;
}

TEST(Program, ConfigurationCommands) {
  char tmpl[] = "/tmp/qx-home-XXXXXX";
  // Created outside RunQx, so it outlives the single runs and carries the settings from one step
  // to the next.
  std::string home = mkdtemp(tmpl);
  struct Step {
    std::string args;
    int status;
    std::string out;
    std::string err;
  };
  // Later steps read what earlier ones stored: "12abc" is saved as 12, which the next step prints,
  // and the reset explains the 100 in the summary near the end. Inserting or moving a step can
  // change the output expected after it.
  std::vector<Step> steps = {
      {"model list", 0, "（尚未配置任何提供商，运行 qx model 添加）\n", ""},
      {"model set p/m", 1, "", "错误: 没有已配置的提供商，先运行 qx model 添加\n"},
      {"model", 2, "", "非终端环境请使用: qx model list / qx model set <provider/model>\n"},
      {"model set", 2, "", "用法: qx model set <provider/model>\n"},
      {"model frob", 2, "", "未知子命令 \"frob\"，可用: set / list（无参数进入配置页）\n"},
      {"config steps 12abc", 0, "循环轮次上限已设为 12\n", ""},
      {"config steps", 0, "循环轮次上限: 12（自定义）\n", ""},
      {"config steps 0", 1, "", "错误: 轮次应为正整数，收到 \"0\"\n"},
      {"config steps reset", 0, "已恢复默认轮次（100）\n", ""},
      {"config policy 'read-workspace|write-workspace'", 0,
       "（\"read-workspace|write-workspace\" 解析出错，已回退 write-workspace）\n策略已设为 "
       "write-workspace|read-workspace\n",
       ""},
      {"config autoapprove no", 0, "非交互自动批准: false\n", ""},
      {"config autoapprove ON", 0, "非交互自动批准: true\n", ""},
      {"config autoapprove", 0, "非交互自动批准: true\n", ""},
      {"config autoapprove false", 0, "非交互自动批准: false\n", ""},
      // A typo is refused and leaves the setting off (the summary below).
      {"config autoapprove flase", 2, "",
       "用法: qx config autoapprove [on|off]（开: 1/true/yes/on，关: 0/false/no/off）\n"},
      {"config compact x", 1, "", "错误: 阈值须为整数 token 数（正数=阈值，0=默认，负数=关闭）\n"},
      {"config compact -1", 0, "自动压缩: 关闭\n", ""},
      {"config prompt set be brief", 0,
       "自定义提示词已保存（作为 custom "
       "段生效：只替换身份/工作方式，内置工具使用说明段仍恒定拼装）\n",
       ""},
      {"config", 0,
       "配置文件: " + home +
           "/settings.json\n循环轮次上限: 100（默认）\n策略: write-workspace|read-workspace\n"
           "非交互自动批准: false\n自动压缩: 关闭\n提示词: 自定义（qx config prompt 预览）\n",
       ""},
      {"config nope", 2, "", "未知子命令 \"nope\"\n"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.args);
    QxRun r = RunQx(st.args, "", home);
    EXPECT_EQ(r.status, st.status);
    // Unlike the prefix checks above, both streams must match in full, so an unexpected extra line
    // fails the step.
    EXPECT_EQ(r.out, st.out);
    EXPECT_EQ(r.err, st.err);
  }
  // The preview is the whole system text with the custom section first.
  QxRun preview = RunQx("config prompt", "", home);
  EXPECT_EQ(preview.status, 0) << preview.err;
  EXPECT_EQ(preview.out.rfind("be brief\n\n## 内置工具使用说明\n\n", 0), 0u) << preview.out;
  // No provider has been configured up to here, so the prompt names the default model.
  EXPECT_TRUE(preview.out.ends_with("You are a coding agent powered by the gpt-4o model.\n"));
  // With a provider: an unlisted model is added before it becomes the default.
  ASSERT_TRUE(base::WriteFileAtomic(
      home + "/settings.json",
      R"({"providers":{"p":{"base_url":"u","models":["a","b"]},"e":{"base_url":"v"}}})", 0600));
  // Provider e has no models, so it cannot become the default. Setting p/c adds c to p, which the
  // list then shows as the default, and the version step confirms that p's address "u" is the one
  // in use.
  std::vector<Step> with_provider = {
      {"model set q/x", 1, "", "错误: 提供商 \"q\" 不存在，可用: [e p]\n"},
      {"model set e", 1, "", "错误: 提供商 \"e\" 未配置任何模型\n"},
      {"model set p/c", 0, "默认模型: p/c\n", ""},
      {"model list", 0, "  p/a\n  p/b\n* p/c\n", ""},
      {"version", 0,
       "kiv-harness dev\n配置文件: " + home + "/settings.json\n默认模型: p/c\n接口地址: u\n", ""},
  };
  for (const auto& st : with_provider) {
    SCOPED_TRACE(st.args);
    QxRun r = RunQx(st.args, "", home);
    EXPECT_EQ(r.status, st.status);
    EXPECT_EQ(r.out, st.out);
    EXPECT_EQ(r.err, st.err);
  }
  // RunQx removes just its own temporary directory, so the shared home is deleted here.
  std::system(("rm -rf " + home).c_str());
}

}  // namespace
}  // namespace qx::cli

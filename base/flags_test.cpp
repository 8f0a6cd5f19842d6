#include "base/flags.h"

#include <gtest/gtest.h>

namespace base {
namespace {

std::string Capture(const std::function<void(FILE*)>& fn) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  fn(f);
  std::fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

TEST(Flags, ParsesFormsAndStopsAtPositional) {
  FlagSet fs("server");
  auto* addr = fs.String("addr", "127.0.0.1:7400", "listen");
  auto* resume = fs.Bool("resume", false, "r");
  auto* n = fs.Int("n", 0, "count");
  ASSERT_EQ(fs.Parse({"--resume", "-addr", ":9", "-n=3", "pos", "-x"}), FlagSet::Outcome::kOk);
  EXPECT_TRUE(*resume);
  EXPECT_EQ(*addr, ":9");
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"pos", "-x"}));

  FlagSet fs2("x");
  auto* b = fs2.Bool("v", true, "");
  ASSERT_EQ(fs2.Parse({"-v=false", "--", "-v"}), FlagSet::Outcome::kOk);
  EXPECT_FALSE(*b);
  EXPECT_EQ(fs2.Args(), std::vector<std::string>{"-v"});
}

TEST(Flags, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string first_line;
  };
  std::vector<Case> cases = {
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-addr"}, FlagSet::Outcome::kError, "flag needs an argument: -addr"},
      {{"-n", "x"}, FlagSet::Outcome::kError, "invalid value \"x\" for flag -n: parse error"},
      {{"-plan=maybe"},
       FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -plan: parse error"},
      {{"-help"}, FlagSet::Outcome::kHelp, "Usage of qx:"},
      {{"--h"}, FlagSet::Outcome::kHelp, "Usage of qx:"},
  };
  for (const auto& c : cases) {
    FlagSet fs("qx");
    fs.String("addr", "127.0.0.1:7400", "监听地址(默认仅环回)");
    fs.Int("n", 0, "count");
    fs.Bool("plan", false, "plan mode");
    FlagSet::Outcome got{};
    std::string out = Capture([&](FILE* f) { got = fs.Parse(c.args, f); });
    EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(out.substr(0, out.find('\n')), c.first_line);
  }
  FlagSet fs("server");
  fs.String("addr", "127.0.0.1:7400", "监听地址(默认仅环回)");
  fs.String("data", "", "数据目录");
  fs.Bool("v", false, "verbose");
  EXPECT_EQ(Capture([&](FILE* f) { fs.PrintDefaults(f); }),
            "  -addr string\n    \t监听地址(默认仅环回) (default \"127.0.0.1:7400\")\n"
            "  -data string\n    \t数据目录\n"
            "  -v\tverbose\n");
}

}  // namespace
}  // namespace base

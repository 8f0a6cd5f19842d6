/*
 * Checks the recovery of calls written as text at three levels: extraction from one string, the
 * merge into a message, and the brace matching both rest on. The two extraction tables pair an
 * input with the text that must remain and the calls that must come out, so a case without calls
 * also pins down that the text is unchanged or what is still removed. The message tests start from
 * a structured call already in place and look at what is appended after it.
 */
#include "harness/llm/recover.h"

#include <gtest/gtest.h>

namespace qx::llm {
namespace {

// The bytes stay in a literal of their own: a hex escape takes in every hex digit that follows, so
// "\x9C" run together with "DSML" would swallow the D.
#define BAR "\xEF\xBD\x9C"
// Being a macro, this replaces every later token M, so it is defined after the includes and no
// identifier below may be called M.
#define M BAR BAR "DSML" BAR BAR

struct Found {
  std::string name;
  // Compared as exact text, not as JSON, so key order and spacing count.
  std::string args;
};

void ExpectCalls(const std::vector<FunctionCall>& got, const std::vector<Found>& want,
                 const std::string& label) {
  // A fatal assertion leaves only this function, which keeps the loop from indexing past a short
  // result; the caller goes on with its next case.
  ASSERT_EQ(got.size(), want.size()) << label;
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].name, want[i].name) << label << " call " << i;
    EXPECT_EQ(got[i].arguments, want[i].args) << label << " call " << i;
  }
}

// DSML arguments are parsed and written again, compact and with sorted keys: the first case gives
// pattern before limit but expects limit first. Its 5 has no string="true", so it decodes to a
// number and comes out unquoted.
TEST(ExtractTextCalls, DSMLForms) {
  struct Case {
    const char* name;
    std::string text;
    std::string rest;
    std::vector<Found> calls;
  };
  const Case cases[] = {
      {"block with two invocations",
       "Reading both.\n<" M "tool_calls>\n<" M "invoke name=\"read\">\n<" M
       "parameter name=\"path\" string=\"true\">a.txt</" M "parameter>\n</" M "invoke>\n<" M
       "invoke name=\"grep\">\n<" M "parameter name=\"pattern\" string=\"true\">x+</" M
       "parameter>\n<" M "parameter name=\"limit\">5</" M "parameter>\n</" M "invoke>\n</" M
       "tool_calls>",
       "Reading both.\n",
       {{"read", R"({"path":"a.txt"})"}, {"grep", R"({"limit":5,"pattern":"x+"})"}}},
      {"ASCII and spaced bars are normalised",
       "a<| |DSML||invoke name=\"ls\"><||DSML | |parameter "
       "name=\"dir\">\"src\"</||DSML||parameter></||DSML||invoke>b",
       "ab",
       {{"ls", R"({"dir":"src"})"}}},
      {"parameter without a name keeps the invocation",
       "x<" M "invoke name=\"read\"><" M "parameter string=\"true\">a</" M "parameter></" M
       "invoke>",
       "x<" M "invoke name=\"read\"><" M "parameter string=\"true\">a</" M "parameter></" M
       "invoke>",
       {}},
      {"JSON value that does not parse stays a string; whitespace string is empty",
       "<" M "invoke name=\"w\"><" M "parameter name=\"a\">{oops</" M "parameter><" M
       "parameter name=\"b\" string=\"TRUE\">  \n</" M "parameter></" M "invoke>",
       "",
       {{"w", R"({"a":"{oops","b":""})"}}},
      {"single call with a JSON body",
       "<" M "tool_call>{\"name\":\"read\",\"arguments\":{\"z\":1,\"a\":[true]}}</" M
       "tool_call> after",
       " after",
       {{"read", R"({"a":[true],"z":1})"}}},
      {"single call JSON body without arguments key",
       "<" M "tool_call> {\"name\":\"ls\",\"dir\":\"/\"}",
       "",
       {{"ls", R"({"dir":"/"})"}}},
      {"single call with parameters and string arguments",
       "<" M "tool_call><" M "parameter name=\"name\" string=\"true\">read</" M "parameter><" M
       "parameter name=\"arguments\" string=\"true\">{\"path\":\"b\"}</" M "parameter></" M
       "tool_call>",
       "",
       {{"read", R"({"path":"b"})"}}},
      {"single call without a name stays",
       "<" M "tool_call>{\"arguments\":{}}</" M "tool_call>",
       "<" M "tool_call>{\"arguments\":{}}</" M "tool_call>",
       {}},
      {"unclosed invocation runs to the end",
       "ok <" M "invoke name=\"bash\"><" M "parameter name=\"cmd\" string=\"true\">ls -l",
       "ok ",
       {{"bash", R"({"cmd":"ls -l"})"}}},
      {"empty block list is removed", "a<" M "tool_calls></" M "tool_calls>b", "ab", {}},
  };
  for (const Case& c : cases) {
    // The extraction rewrites its argument in place, so each case works on a copy.
    std::string text = c.text;
    auto calls = ExtractTextCalls(text);
    EXPECT_EQ(text, c.rest) << c.name;
    ExpectCalls(calls, c.calls, c.name);
  }
}

// Here an "arguments" value is copied as it was written, so {"path": "a b"} keeps the space after
// its colon; only a call without that key has its other keys gathered and sorted. In the last case
// two identical elements give two calls, and removing the first one's text already takes out both
// copies, leaving "|".
TEST(ExtractTextCalls, TagForms) {
  struct Case {
    const char* name;
    std::string text;
    std::string rest;
    std::vector<Found> calls;
  };
  const Case cases[] = {
      {"JSON object with closing tag, raw arguments kept",
       "Let me look.\n<tool_call>\n{\"name\": \"read\", \"arguments\": {\"path\": \"a "
       "b\"}}\n</tool_call>",
       "Let me look.\n",
       {{"read", R"({"path": "a b"})"}}},
      {"two calls, braces inside strings",
       "<tool_call>{\"name\":\"bash\",\"arguments\":{\"cmd\":\"echo '}{'\"}}</tool_call> and "
       "<tool_call>{\"name\":\"ls\"}</tool_call>",
       " and ",
       {{"bash", R"({"cmd":"echo '}{'"})"}, {"ls", "{}"}}},
      {"without closing tag",
       "x <tool_call>{\"name\":\"ls\",\"arguments\":{}} y",
       "x  y",
       {{"ls", "{}"}}},
      {"DSML closing tag after the object",
       "<tool_call>{\"name\":\"ls\",\"arguments\":{}}</" M "tool_call>z",
       "z",
       {{"ls", "{}"}}},
      {"arguments as a JSON string stay raw",
       "<tool_call>{\"name\":\"ls\",\"arguments\":\"{\\\"a\\\":1}\"}</tool_call>",
       "",
       {{"ls", R"("{\"a\":1}")"}}},
      {"other keys become the arguments, sorted",
       "<tool_call>{\"path\":\"p\",\"name\":\"read\",\"limit\":3}</tool_call>",
       "",
       {{"read", R"({"limit":3,"path":"p"})"}}},
      {"self-closing attribute tag",
       "a<tool_call name=\"read\" arguments='{\"path\":\"x\"}'/>b",
       "ab",
       {{"read", R"({"path":"x"})"}}},
      {"opening attribute tag without arguments",
       "a<tool_call name=list_dir>b",
       "ab",
       {{"list_dir", "{}"}}},
      {"no name: left alone",
       "a<tool_call>{\"arguments\":{}}</tool_call>b",
       "a<tool_call>{\"arguments\":{}}</tool_call>b",
       {}},
      {"not JSON: left alone",
       "a<tool_call>read the file</tool_call>",
       "a<tool_call>read the file</tool_call>",
       {}},
      {"every occurrence of a removed call goes",
       "<tool_call>{\"name\":\"ls\"}</tool_call>|<tool_call>{\"name\":\"ls\"}</tool_call>",
       "|",
       {{"ls", "{}"}, {"ls", "{}"}}},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    auto calls = ExtractTextCalls(text);
    EXPECT_EQ(text, c.rest) << c.name;
    ExpectCalls(calls, c.calls, c.name);
  }
}

// The content holds read twice and ls once. The second read differs only in spaces outside its
// arguments value, so its key equals the first, and ls matches the existing call. One call comes
// from the content and one from the reasoning, making three with the existing one.
TEST(RecoverToolCalls, DeduplicatesAndNumbers) {
  Message m;
  m.role = "assistant";
  m.content =
      "<tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"a\"}}</tool_call>"
      "<tool_call>{\"name\":\"read\",\"arguments\": {\"path\":\"a\"} }</tool_call>"
      "<tool_call>{\"name\":\"ls\",\"arguments\":{}}</tool_call>done";
  ToolCall existing;
  existing.id = "call_1";
  // The padding shows that existing arguments are trimmed too before they are compared.
  existing.function = {"ls", " {} "};
  m.tool_calls.push_back(existing);
  m.reasoning = "<" M "invoke name=\"grep\"><" M "parameter name=\"q\" string=\"true\">x</" M
                "parameter></" M "invoke>";
  RecoverToolCalls(m);
  EXPECT_EQ(m.content, "done");
  EXPECT_EQ(m.reasoning, "");
  ASSERT_EQ(m.tool_calls.size(), 3u);
  EXPECT_EQ(m.tool_calls[0].id, "call_1");
  EXPECT_EQ(m.tool_calls[1].Name(), "read");
  EXPECT_EQ(m.tool_calls[1].Arguments(), R"({"path":"a"})");
  EXPECT_EQ(m.tool_calls[2].Name(), "grep");
  // Ids come from one process-wide counter.
  ASSERT_EQ(m.tool_calls[1].id.rfind("call_fallback_", 0), 0u);
  // 14 is the length of "call_fallback_". The number is read rather than assumed, since other
  // recoveries in the process advance the same counter.
  long long first = std::stoll(m.tool_calls[1].id.substr(14));
  // The next number follows directly although two duplicates were dropped in between: a dropped
  // call uses up no id.
  EXPECT_EQ(m.tool_calls[2].id, "call_fallback_" + std::to_string(first + 1));
  EXPECT_EQ(m.tool_calls[2].type, "function");
}

TEST(RecoverToolCalls, DuplicateOfStructuredCallStillCleansText) {
  Message m;
  m.content = "Reading.<tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"a\"}}</tool_call>";
  ToolCall existing;
  existing.id = "c1";
  existing.function = {"read", "{\"path\":\"a\"}"};
  m.tool_calls.push_back(existing);
  RecoverToolCalls(m);
  EXPECT_EQ(m.content, "Reading.");
  ASSERT_EQ(m.tool_calls.size(), 1u);
  EXPECT_EQ(m.tool_calls[0].id, "c1");
}

// Braces inside strings don't count, and an escaped quote doesn't end a string. The content need
// not be valid JSON: from offset 1, "{1} {2}" skips the brace at 0, starts at 4 and yields "{2}".
TEST(BalancedObject, Table) {
  struct Case {
    const char* text;
    size_t from;
    bool found;
    std::string object;
  };
  const Case cases[] = {
      {"x {\"a\":{\"b\":1}} y", 0, true, "{\"a\":{\"b\":1}}"},
      {"{\"s\":\"}\\\"{\"}", 0, true, "{\"s\":\"}\\\"{\"}"},
      {"{\"a\":1", 0, false, ""},
      {"no brace", 0, false, ""},
      {"{1} {2}", 1, true, "{2}"},
  };
  for (const Case& c : cases) {
    size_t b = 0, e = 0;
    bool found = internal::FindBalancedObject(c.text, c.from, b, e);
    EXPECT_EQ(found, c.found) << c.text;
    // The bounds are set only on success, so they are not looked at otherwise.
    if (found) {
      EXPECT_EQ(std::string(c.text).substr(b, e - b), c.object) << c.text;
    }
  }
}

}  // namespace
}  // namespace qx::llm

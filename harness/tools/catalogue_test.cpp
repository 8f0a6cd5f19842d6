/*
 * Checks the embedded tool catalogue as the model would receive it, and the parser with small
 * texts of its own. The catalogue tests walk Catalogue() and compare order, schema rules,
 * parameter shapes and wording with tables written out here, so an intended change to a tool
 * usually needs a matching change in those tables. Params turns a tool's stored parameter text
 * back into JSON, which CheckSchema, Shape and CollectText then walk recursively. The
 * ParseCatalogue tests need nothing from the embedded text: they feed in literals and look at the
 * decoded tools or the error message.
 */
#include "harness/tools/catalogue.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_value.h"

namespace qx::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Parses the stored parameter text again. A failure is recorded without ending the test, and the
// empty object returned in its place lets the caller go on to the other tools.
base::Json Params(const llm::Tool& tool) {
  auto parsed = base::JsonParse(tool.parameters);
  EXPECT_TRUE(parsed) << tool.name << ": " << (parsed ? "" : parsed.error().Message());
  return parsed ? *parsed : base::Json::object();
}

TEST(CatalogueTest, HoldsTheBuiltInToolsInNameOrder) {
  const auto& tools = Catalogue();
  // Has to be changed whenever a tool is added or removed. It is an ASSERT so that front() and
  // back() below are not reached with an empty vector.
  ASSERT_EQ(tools.size(), 28u);
  EXPECT_EQ(tools.front().name, "ask_user_question");
  EXPECT_EQ(tools.back().name, "write");
  for (size_t i = 1; i < tools.size(); ++i) {
    EXPECT_LT(tools[i - 1].name, tools[i].name);
  }
  for (const auto& tool : tools) {
    const llm::Tool* found = FindCatalogueTool(tool.name);
    ASSERT_NE(found, nullptr) << tool.name;
    // Compares addresses, not contents: the lookup must return the catalogue's own entry, not an
    // equal copy.
    EXPECT_EQ(found, &tool);
    EXPECT_FALSE(tool.description.empty()) << tool.name;
  }
  // Names chosen for the edges of the binary search: "" and "aaa" sort before the first entry and
  // "zzz" after the last, "rea" and "reads" fall on either side of "read", "Read" differs only in
  // case, and "job" and "subagent_" are mere prefixes of real names.
  for (std::string_view missing : {"", "Read", "rea", "reads", "zzz", "aaa", "job", "subagent_"}) {
    EXPECT_EQ(FindCatalogueTool(missing), nullptr) << missing;
  }
}

// Checks one property schema (or the items of an array) against what
// OpenAI-style function calling accepts and what the catalogue allows.
void CheckSchema(const base::Json& schema, const std::string& where,
                 std::vector<std::string>& problems) {
  // An allow list: a keyword outside it is reported even if it is valid JSON Schema, so using a
  // new one in tools.json means adding it here as well.
  static const std::set<std::string> kKeywords = {
      "type", "description", "enum", "items", "properties", "required", "additionalProperties"};
  static const std::set<std::string> kTypes = {"string", "number", "boolean", "array", "object"};
  // Returns nothing, so `return problem(...)` in this void function records the fault and leaves
  // in one step. It is used that way where the later checks would have nothing sound to work on; a
  // plain call records the fault and carries on.
  auto problem = [&](const std::string& text) { problems.push_back(where + ": " + text); };
  if (!schema.is_object()) return problem("schema is not an object");
  for (const auto& [key, value] : schema.items()) {
    if (!kKeywords.count(key)) problem("keyword not allowed: " + key);
  }
  const base::Json* type = base::JsonFind(schema, "type");
  // The null test comes first because the other two read through the pointer. Without a known type
  // the rules below cannot be chosen, so the check of this schema ends here.
  if (type == nullptr || !type->is_string() || !kTypes.count(type->get<std::string>())) {
    return problem("missing or unknown type");
  }
  const std::string t = type->get<std::string>();
  if (schema.contains("enum")) {
    const auto& e = schema["enum"];
    if (t != "string" || !e.is_array() || e.empty())
      problem("enum must be a non-empty string list");
    std::set<std::string> seen;
    for (const auto& v : e) {
      // The order matters: the value is read as a string only once it is known to be one, and
      // insert runs last. Its `second` is false for a repeat, so ["a","b","a"] gives one problem,
      // at the third value.
      if (!v.is_string() || v.get<std::string>().empty() ||
          !seen.insert(v.get<std::string>()).second) {
        problem("enum values must be distinct non-empty strings");
      }
    }
  }
  if (t == "array") {
    if (!schema.contains("items")) return problem("array without items");
    CheckSchema(schema["items"], where + "[]", problems);
  } else if (schema.contains("items")) {
    problem("items on a non-array");
  }
  // Scalars and arrays are finished here, once it is clear that they carry none of the keywords
  // that belong to objects.
  if (t != "object") {
    for (const char* key : {"properties", "required", "additionalProperties"}) {
      if (schema.contains(key)) problem(std::string(key) + " on a non-object");
    }
    return;
  }
  if (schema.contains("additionalProperties") && !schema["additionalProperties"].is_boolean()) {
    problem("additionalProperties must be a boolean");
  }
  // Stands in for a missing properties map, so an object without one is accepted, but each name in
  // its required list then counts as unknown. It is a named local because `props` may refer to it
  // until the function ends.
  const base::Json empty = base::Json::object();
  const base::Json& props = schema.contains("properties") ? schema["properties"] : empty;
  if (!props.is_object()) return problem("properties is not a map");
  for (const auto& [name, prop] : props.items()) {
    const std::string at = where + "." + name;
    // The description is demanded here, for named properties, and not at the top of CheckSchema,
    // so array items and the top-level schema may go without one.
    const base::Json* desc = base::JsonFind(prop, "description");
    if (desc == nullptr || !desc->is_string() || desc->get<std::string>().empty()) {
      problems.push_back(at + ": property without a description");
    }
    CheckSchema(prop, at, problems);
  }
  if (schema.contains("required")) {
    const auto& req = schema["required"];
    // An object with no required members has to leave the key out; an empty list is a fault.
    if (!req.is_array() || req.empty()) return problem("required must be a non-empty list");
    std::set<std::string> seen;
    for (const auto& r : req) {
      // Each name must be a string, exist in `props` and be new to `seen`: with a property "a",
      // the list ["a","a"] is reported once, for the second "a".
      if (!r.is_string() || !props.contains(r.get<std::string>()) ||
          !seen.insert(r.get<std::string>()).second) {
        problem("required names an unknown or repeated property: " + r.dump());
      }
    }
  }
}

TEST(CatalogueTest, SchemasSuitFunctionCalling) {
  for (const auto& tool : Catalogue()) {
    base::Json params = Params(tool);
    std::vector<std::string> problems;
    // The top level is held to a shorter list than nested schemas: additionalProperties, which
    // CheckSchema accepts on any object, is refused here.
    for (const auto& [key, value] : params.items()) {
      if (key != "type" && key != "properties" && key != "required") {
        problems.push_back("top-level key not allowed: " + key);
      }
    }
    if (params.value("type", "") != "object") problems.push_back("top-level type is not object");
    if (!params.contains("properties") || !params["properties"].is_object()) {
      problems.push_back("top level has no properties map");
    }
    // Starts the paths with the tool's name. Problems are gathered and compared once, so a failing
    // run shows all those found for a tool together.
    CheckSchema(params, tool.name, problems);
    EXPECT_THAT(problems, ::testing::IsEmpty()) << tool.name;
  }
}

// A compact rendering of a schema's shape: objects as {name:type,...} with
// "!" after required members and "+" / "-" after the braces for
// additionalProperties true / false; arrays as [items]; enums as
// type<a|b> in their stored order.
std::string Shape(const base::Json& schema) {
  // A schema without a type renders as "?", and an array without items as "[?]", so a gap shows up
  // in the compared text.
  const std::string type = schema.value("type", "?");
  if (type == "array") return "[" + Shape(schema.value("items", base::Json::object())) + "]";
  if (type != "object") {
    std::string out = type;
    if (schema.contains("enum")) {
      out += "<";
      for (size_t i = 0; i < schema["enum"].size(); ++i) {
        if (i > 0) out += "|";
        out += schema["enum"][i].get<std::string>();
      }
      out += ">";
    }
    return out;
  }
  // Gathered before the walk because the mark is written right after each property. For example, a
  // string "a" and a number "b" with required ["a"] give {a:string!,b:number}.
  std::set<std::string> required;
  if (schema.contains("required")) {
    for (const auto& r : schema["required"]) required.insert(r.get<std::string>());
  }
  std::string out = "{";
  if (schema.contains("properties")) {
    bool first = true;
    // Properties are written in the order they are stored, so reordering them in tools.json
    // changes the shape and fails the comparison.
    for (const auto& [name, prop] : schema["properties"].items()) {
      if (!first) out += ",";
      first = false;
      out += name + ":" + Shape(prop) + (required.count(name) ? "!" : "");
    }
  }
  out += "}";
  // Three cases stay distinct: true adds "+", false adds "-", and an absent key adds nothing.
  if (schema.contains("additionalProperties")) {
    out += schema["additionalProperties"].get<bool>() ? "+" : "-";
  }
  return out;
}

TEST(CatalogueTest, ParametersHaveTheDocumentedShape) {
  // Shared by bash, edit and write, whose sandbox_permissions must offer the same values in the
  // same order.
  const std::string kModes = "string<write-workspace|danger-full-access>";
  const std::map<std::string, std::string> want = {
      {"ask_user_question",
       "{questions:[{id:string!,question:string!,header:string,"
       "options:[{label:string!,description:string}+],multi_select:boolean}+]!}"},
      {"bash",
       "{command:string!,description:string,timeoutMs:number,workdir:string,"
       "run_in_background:boolean,sandbox_permissions:" +
           kModes + ",justification:string}"},
      {"create_goal", "{objective:string!,max_goal_rounds:number}"},
      {"edit",
       "{file_path:string!,old_string:string!,new_string:string!,replace_all:boolean,"
       "sandbox_permissions:" +
           kModes + ",justification:string}"},
      {"enter_plan_mode", "{reason:string!}"},
      {"exit_plan_mode", "{plan:string!}"},
      {"get_goal", "{}"},
      {"glob", "{pattern:string!,path:string}"},
      {"grep", "{pattern:string!,path:string,include:string}"},
      {"interrupt_agent", "{agent_id:string!}"},
      {"job_kill", "{job_id:string!,reason:string}"},
      {"job_list", "{}"},
      {"job_output", "{job_id:string!,wait:boolean,timeout_ms:number}"},
      {"list_agents", "{scope:string<children|descendants>}"},
      {"memory",
       "{action:string<list|find|add|update|delete>!,scope:string<project|user>,"
       "key:string,content:string}"},
      {"ralph", "{objective:string!,maxRounds:number}"},
      {"read", "{file_path:string!,offset:number,limit:number}"},
      {"read_image", "{file_path:string!}"},
      {"send_message", "{subagent_id:string!,message:string!}"},
      {"set_policy", "{reason:string!}"},
      {"skill", "{name:string!}"},
      {"subagent", "{description:string!,prompt:string!,run_in_background:boolean}"},
      {"subagent_fork", "{description:string!,prompt:string!,run_in_background:boolean}"},
      {"todo_write", "{todos:[{content:string!,status:string<pending|in_progress|completed>!}-]!}"},
      {"update_goal",
       "{goal_id:string!,revision:number!,action:string<edit|pause|resume|complete|blocked>!,"
       "objective:string,max_goal_rounds:number,blocked_reason:string}"},
      {"web_search", "{queries:[string]!}"},
      {"workflow",
       "{script:string!,meta:{name:string!,description:string!,whenToUse:string,"
       "phases:[{title:string!,detail:string,provider:string,model:string}+]}+!,args:{}+}"},
      {"write", "{file_path:string!,content:string!,sandbox_permissions:" + kModes +
                    ",justification:string}"},
  };
  std::map<std::string, std::string> got;
  for (const auto& tool : Catalogue()) got[tool.name] = Shape(Params(tool));
  // got[name] inserts an empty string when the catalogue lacks the tool, which then differs from
  // the wanted shape. After this loop `got` holds every wanted name, so the size check below fails
  // exactly when the catalogue has a tool that the table does not.
  for (const auto& [name, shape] : want) EXPECT_EQ(got[name], shape) << name;
  EXPECT_EQ(got.size(), want.size());

  // Tools without arguments carry no required list at all: some providers
  // reject an empty one.
  for (std::string_view name : {"get_goal", "job_list", "list_agents"}) {
    // list_agents does take a parameter, but an optional one, so it must lack the list too.
    EXPECT_FALSE(Params(*FindCatalogueTool(name)).contains("required")) << name;
  }
}

// Every text the model reads for a tool: its description and the
// descriptions of all its parameters, nested ones included.
void CollectText(const base::Json& node, std::string& out) {
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      // Only a string counts as prose. A parameter that is itself called "description", as in bash
      // and subagent, has a schema object as its value and is walked into like any other.
      if (key == "description" && value.is_string()) {
        // The line break keeps a phrase from matching across the end of one description and the
        // start of the next.
        out += value.get<std::string>() + "\n";
      } else {
        CollectText(value, out);
      }
    }
  } else if (node.is_array()) {
    // Strings inside arrays add nothing, since the call ignores scalars. Enum values are therefore
    // not collected, and a phrase such as `pending` has to appear in a description.
    for (const auto& v : node) CollectText(v, out);
  }
}

TEST(CatalogueTest, DescriptionsCarryTheFixedPhrases) {
  // Phrases must occur letter for letter, case and punctuation included, so rewording a
  // description in tools.json can fail here. job_list has no entry; its description is only
  // checked for not being empty.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"ask_user_question",
       {"that will be echoed in the answer", "(Recommended)", "\"Confirm\"", "\"Choose Mode\"",
        "defaults to false"}},
      {"bash",
       {"bash -c", "[exit code: N]", "VEL_", "[sandbox: file access denied under <mode> mode]",
        "the exact same command once", "A rejected escalation is final for that command",
        "Only valid as a one-shot retry", "List files in current directory", "job_output",
        "job_kill", "workdir"}},
      {"create_goal", {"Execution rejects non-human and subagent authority", "safe integer"}},
      {"edit", {"Only valid as a one-shot retry of an operation the sandbox just denied"}},
      {"enter_plan_mode", {"mutating tools are rejected", "exit_plan_mode"}},
      {"exit_plan_mode", {"COMPLETE", "starting with a # heading that names it"}},
      {"get_goal", {"update_goal"}},
      {"glob", {"\"**/*.ts\"", "\"src/**/*.test.js\"", "100"}},
      {"grep",
       {"ripgrep syntax", "One glob filter", "Not a list; negation is not supported", "\"*.ts\"",
        "\"*.{js,jsx}\"", "250"}},
      {"interrupt_agent", {"no-op"}},
      {"job_kill", {"settles as killed once its work actually stops"}},
      {"job_output", {"Every response ends with `[status: ...]`", "[status: running]"}},
      {"list_agents", {"running", "idle", "ready", "pre-order", "interrupt_agent"}},
      {"memory",
       {"is capped at 4KB", ".kiv/memory.json", "~/.kiv/memory.json", "\"build-cmd\"",
        "\"代码风格\""}},
      {"ralph", {"immutable"}},
      {"read", {"Defaults to 2000"}},
      {"read_image", {"PNG", "JPEG", "WebP", "GIF", "thumbnails"}},
      {"send_message", {"NOT delivered"}},
      {"set_policy", {"A decline is final"}},
      {"skill", {"exact name"}},
      {"subagent", {"run_in_background: false", "3-5 words"}},
      {"subagent_fork", {"completed turns"}},
      {"todo_write", {"ENTIRE", "REPLACES", "`pending`", "`in_progress`", "`completed`"}},
      {"update_goal", {"blocked_reason", "get_goal"}},
      {"web_search", {"Provide 1–4 queries"}},
      {"workflow",
       {"a subset of JavaScript", "NOT TypeScript", "export const meta", "return <value>",
        "agent(prompt, opts?)", "pipeline(items, ...stages)", "parallel(thunks)", "phase(title)",
        "log(message)", "rejected loudly", "Node.js APIs",
        "exposed to the script as the `args` global", "kebab-case", "whenToUse",
        "type, properties, required, additionalProperties, items, enum, const, oneOf"}},
      {"write", {"Only valid as a one-shot retry of an operation the sandbox just denied"}},
  };
  for (const auto& [name, phrases] : cases) {
    const llm::Tool* tool = FindCatalogueTool(name);
    ASSERT_NE(tool, nullptr) << name;
    // The tool's own description is stored outside its parameters, so it is put in first and
    // CollectText adds the rest.
    std::string text = tool->description + "\n";
    CollectText(Params(*tool), text);
    for (const auto& phrase : phrases) {
      EXPECT_THAT(text, HasSubstr(phrase)) << name;
    }
  }
}

TEST(ParseCatalogueTest, KeepsParametersAsWritten) {
  // The spacing and line breaks are there to be dropped, and "z" stands before "b" so that sorting
  // the members would show. The second tool proves that an empty description is accepted and that
  // a missing required list is not filled in.
  auto tools = ParseCatalogue(R"([
    {"name": "a", "description": "first",
     "parameters": {"type": "object", "properties": {"z": {"type": "string"}, "b": {"type": "number"}},
                    "required": ["z"]}},
    {"name": "b", "description": "", "parameters": {"type": "object", "properties": {}}}
  ])");
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].name, "a");
  EXPECT_EQ((*tools)[0].description, "first");
  // The schema reaches the model unchanged, member order included.
  EXPECT_EQ((*tools)[0].parameters,
            R"({"type":"object","properties":{"z":{"type":"string"},"b":{"type":"number"}},)"
            R"("required":["z"]})");
  EXPECT_EQ((*tools)[1].parameters, R"({"type":"object","properties":{}})");
}

TEST(ParseCatalogueTest, RejectsBrokenText) {
  // The two other keys in valid form, so that a case which adds them fails only for the fault it
  // is about.
  const std::string ok =
      R"("description": "d", "parameters": {"type": "object", "properties": {}})";
  // Pairs of a broken text and a part of its error. The faults run from syntax, through the outer
  // type and single entries, to the order of names; the last case shows that a duplicate is caught
  // by the strict order, with no check of its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "parse error"},
      {"[{\"name\": \"a\",", "parse error at line 1"},
      {"{}", "not a JSON array"},
      {"[1]", "entry 0: not an object"},
      {"[{\"name\": \"a\"}]", "entry 0: needs"},
      {"[{\"name\": \"\", " + ok + "}]", "entry 0: needs"},
      {"[{\"name\": \"a\", \"description\": \"d\", \"parameters\": []}]", "\"parameters\""},
      {"[{\"name\": 7, " + ok + "}]", "\"name\""},
      {"[{\"name\": \"a\", \"params\": {}, " + ok + "}]", "\"params\""},
      {"[{\"name\": \"b\", " + ok + "}, {\"name\": \"a\", " + ok + "}]",
       "entry 1: \"a\" is not after \"b\""},
      {"[{\"name\": \"a\", " + ok + "}, {\"name\": \"a\", " + ok + "}]",
       "entry 1: \"a\" is not after \"a\""},
  };
  for (const auto& [text, want] : cases) {
    auto tools = ParseCatalogue(text);
    // Must end the test on success, since error() is read right after it.
    ASSERT_FALSE(tools) << text;
    // Checked for each case because syntax errors get the prefix by a different route from the
    // others: ParseCatalogue wraps the JSON parser's error, while the rest are built by
    // CatalogueError.
    EXPECT_THAT(tools.error().Message(), StartsWith("tools: parse embedded tools.json: ")) << text;
    EXPECT_THAT(tools.error().Message(), HasSubstr(want)) << text;
  }
}

}  // namespace
}  // namespace qx::tools

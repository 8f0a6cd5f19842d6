/*
 * Table test that pins which texts IsSlashCommand takes as commands, without needing a session or
 * a model.
 */
#include "harness/server/slash.h"

#include <gtest/gtest.h>

namespace qx::server {
namespace {

TEST(SlashTest, OnlyTheFirstWordOfTheFirstLineCounts) {
  struct Case {
    const char* text;
    bool command;
  } cases[] = {
      {"/plan", true},
      {"  /plan on  ", true},
      {"/goal\xE3\x80\x80ship it", true},  // an ideographic space ends the word
      {"/goal\nship it", true},
      {"/skill\tcsv export", true},
      {"/planx", false},
      {"/PLAN", false},
      {"\n/plan", false},
      {"please /plan", false},
      {"/help", false},
      {"", false},
  };
  // The text is streamed into the failure message, so the row that broke is named.
  for (const auto& c : cases) EXPECT_EQ(IsSlashCommand(c.text), c.command) << c.text;
}

}  // namespace
}  // namespace qx::server

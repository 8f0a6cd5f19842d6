// Paused turns: tool calls that wait for an answer from outside the agent
// (a client tool the caller runs, a question, an approval), and the inputs
// that resume them. Plain values; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "harness/tools/result.h"

namespace qx::agent {

// Kinds of paused calls.
inline constexpr char kPauseFunction[] = "function";       // a client tool
inline constexpr char kPauseQuestion[] = "question";       // ask_user_question
inline constexpr char kPauseApproval[] = "tool_approval";  // approve-each approval

struct PauseCall {
  std::string call_id;
  std::string name;
  std::string arguments;
  std::string kind;
};

struct PausedTurn {
  std::vector<PauseCall> calls;
  int steps = 0;  // model calls used so far
};

// The error payload of a paused turn (what Run returns when the turn pauses);
// its text is "turn paused awaiting " + the calls as kind:name joined by ", ".
struct PausedError : base::ErrorPayload {
  PausedTurn turn;
};
base::Error MakePausedError(PausedTurn turn);
// The paused turn carried by `err`, or nullptr.
const PausedTurn* AsPausedTurn(const base::Error& err);

// One answer for a paused call.
struct ResumeInput {
  std::string call_id;  // empty answers the single pending call
  std::string output;   // a client tool's result text
  tools::Answers answers;
  bool approved = false;
  std::string feedback;
  bool dismiss = false;
};

// Sentinel wrapped by every resume failure: "resume input error".
extern const base::Error kResumeInputError;

}  // namespace qx::agent

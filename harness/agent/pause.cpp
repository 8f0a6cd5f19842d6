/*
 * Carries a paused turn inside an ordinary error and gets it back by payload type.
 */
#include "harness/agent/pause.h"

#include <memory>
#include <utility>

namespace qx::agent {

const base::Error kResumeInputError("resume input error");

base::Error MakePausedError(PausedTurn turn) {
  std::string text = "turn paused awaiting ";
  for (size_t i = 0; i < turn.calls.size(); ++i) {
    if (i > 0) text += ", ";
    text += turn.calls[i].kind + ":" + turn.calls[i].name;
  }
  auto payload = std::make_shared<PausedError>();
  // Moving the turn empties its calls, so the text has to be built first.
  payload->turn = std::move(turn);
  return base::Error(std::move(text), std::move(payload));
}

const PausedTurn* AsPausedTurn(const base::Error& err) {
  const PausedError* p = base::As<PausedError>(err);
  // The pointer reaches into the error's payload and must not outlive it.
  return p != nullptr ? &p->turn : nullptr;
}

}  // namespace qx::agent

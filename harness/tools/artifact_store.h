// Where over-long tool results are saved: the file tools (glob, grep) and the
// shell tool write the complete text to a file and show the model its path.
//
// The harness's artifacts folder implements this; a tool given no store
// fails an over-long result with kArtifactsUnavailable.
//
// Thread safety: Save may be called from several tool threads at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qx::tools {

inline constexpr std::string_view kArtifactsUnavailable = "artifacts store unavailable";

class ArtifactStore {
 public:
  virtual ~ArtifactStore() = default;
  // Writes `text` to a new file named after `name` ("glob", "grep", "bash")
  // and returns the file's full path.
  virtual base::Result<std::string> Save(std::string_view name, std::string_view text) = 0;
};

}  // namespace qx::tools

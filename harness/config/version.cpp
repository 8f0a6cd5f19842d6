// Build settings: kept in one small file so changing them rebuilds little.
#include "base/json_value.h"
#include "harness/config/config.h"

namespace qx::config {

const char* const kDefaultBaseURL = QX_DEFAULT_BASE_URL;

const char* Version() { return QX_VERSION; }

}  // namespace qx::config

// The JSON value type in full: include this where a base::Json is built,
// read or stored by value. base/json.h alone declares the type, which is
// enough to pass values along by reference.
#pragma once

#include <nlohmann/json.hpp>

#include "base/json.h"

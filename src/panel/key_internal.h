// The key records' decoder, for key.cpp and its tests.
#pragma once

#include "base/error.h"
#include "base/json_fwd.h"
#include "panel/key.h"

namespace panel {

// One key in the panel's loose form: absent or null fields keep their zero value, unknown
// fields are ignored, a field of the wrong type is an error.
base::Result<Key> keyFromJson(const base::Json& j);

}  // namespace panel

// base::Json named without the parser and the serializer, for headers whose declarations
// only pass it around (parameters, results); the code that builds or reads one includes
// base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace base {

using Json = nlohmann::ordered_json;

}  // namespace base

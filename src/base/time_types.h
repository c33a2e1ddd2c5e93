// The program's units of time, for headers that need only the types.
#pragma once

#include <chrono>

namespace base {

using Duration = std::chrono::nanoseconds;
using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

}  // namespace base

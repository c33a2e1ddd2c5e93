// How long the program waits for a macOS tool. The tools answer in milliseconds; one that
// has not answered after kToolDeadline is stuck (a wedged configd or interface) and is
// killed with its process group (Command::timeout), so that a connect, a teardown or a
// restore goes on instead of hanging with it.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time_types.h"

namespace base {

struct ExitStatus;

inline constexpr Duration kToolDeadline = std::chrono::seconds(30);
// The administrator prompt waits for a person to type a password.
inline constexpr Duration kPromptDeadline = std::chrono::minutes(5);

// The deadline for one run of a macOS tool: kPromptDeadline for osascript, else kToolDeadline.
Duration toolDeadline(const std::string& program);

// A program killed at its deadline: "no answer within 30s: signal: killed", carrying the
// ExitStatus record as exitError does.
Error deadlineError(Duration after, const ExitStatus& st);

}  // namespace base

// Snippets that must not compile (tests/base/compile_fail/run.cmake compiles each alone
// with the build's flags); without a CASE_ define, the valid forms, which must.
#include <string>

#include "base/format.h"
#include "base/log.h"
#include "wgengine/logger.h"

// Only declared: the snippets are only compiled, so only the dropped-result case needs a
// Result-returning call, with no definition.
base::Result<int> parse();

void use(const wgengine::Logger& log) {
  base::Error err("boom");
  std::string text = "x";
#if defined(CASE_WRONG_VERB)
  // A %d verb given a std::string must be rejected at compile time.
  base::logf("mtu %d", text);
#elif defined(CASE_MISSING_ARGUMENT)
  (void)base::sprintf("%s and %s", text);
#elif defined(CASE_EXTRA_ARGUMENT)
  (void)base::errorf("%s", text, 1);
#elif defined(CASE_UNKNOWN_VERB)
  (void)base::sprintf("%5d", 1);
#elif defined(CASE_W_IN_SPRINTF)
  (void)base::sprintf("%w", err);
#elif defined(CASE_W_NOT_AN_ERROR)
  (void)base::failf("%w", text);
#elif defined(CASE_RUNTIME_FORMAT)
  (void)base::sprintf(text);
#elif defined(CASE_FORWARDED_WRONG_VERB)
  // The logger forwards its format to the checker, so a wrong verb must still fail to compile
  // through the wrapper.
  log.errorf("peer %d", text);
#elif defined(CASE_DROPPED_RESULT)
  // Discarding a returned Result without handling it must be a compile error.
  parse();
#else
  // Each failing snippet above has a valid counterpart here, and this block must compile.
  base::logf("mtu %d of %s", 1420, text);
  (void)base::sprintf("%s and %s", text, text);
  (void)base::errorf("%s: %w", text, err);
  (void)base::sprintf("%v", err);
  (void)base::failf("%w", err);
  (void)base::sprintf(base::runtimeFormat(text));
  log.errorf("peer %q", text);
  // base::ignore is the accepted way to drop a Result, and it takes a reason string.
  base::ignore(parse(), "the snippet only needs it to compile");
#endif
}

/*
 * Checks that ScopedEnv puts back, at scope exit, each variable's state from before its first
 * change, whether the variable was set or absent.
 */
#include <gtest/gtest.h>

#include "base/env.h"

namespace {

TEST(Env, ScopedEnvRestoresSetUnsetAndAbsentVariables) {
  ::setenv("KELVO_T_ENV_SET", "before", 1);
  ::unsetenv("KELVO_T_ENV_ABSENT");
  {
    base::ScopedEnv env;
    // set() returns the ScopedEnv so calls chain, and setting an empty value still creates the
    // variable.
    env.set("KELVO_T_ENV_SET", "during").set("KELVO_T_ENV_ABSENT", "");
    EXPECT_EQ(base::getenv("KELVO_T_ENV_SET"), "during");
    EXPECT_EQ(base::lookupEnv("KELVO_T_ENV_ABSENT"), std::optional<std::string>(""));
    // The value restored is the one from before the first change ("before"), not one from the
    // unset or the second set.
    env.unset("KELVO_T_ENV_SET").set("KELVO_T_ENV_SET", "again");  // first value is what comes back
  }
  EXPECT_EQ(base::getenv("KELVO_T_ENV_SET"), "before");
  EXPECT_EQ(base::lookupEnv("KELVO_T_ENV_ABSENT"), std::nullopt);
  // getenv cannot tell an absent variable from an empty one, while lookupEnv returns nullopt for
  // an absent one.
  EXPECT_EQ(base::getenv("KELVO_T_ENV_ABSENT"), "");
  ::unsetenv("KELVO_T_ENV_SET");
}

}  // namespace

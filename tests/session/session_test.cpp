/*
 * Tests that session::Save and session::Load keep the bearer token only in the Secret Service
 * store, while the JSON file in the KELVOTURN_WORKDIR directory holds the login and the save time.
 * Each Session case gets a keyring fixture and a temporary directory exported as the working
 * directory, so stored tokens and files never carry over between cases. The cases cover saving,
 * clearing, moving a token left in an old file into the store, unusable files reading as no
 * session, and a missing store leaving files as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/runner.h"
#include "session/credential_store.h"
#include "session/session.h"
#include "support/keyring_fixture.h"

namespace {

// Keeps only the permission bits, so 0600 compares equal whatever the file-type bits are; a file
// that cannot be stat'ed reads as 0, which matches no expected mode.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Each case runs against a real Secret Service of its own and a fresh working directory.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    // A keyring that failed to start ends the case here, before any Save can reach a store the
    // case does not own.
    ASSERT_TRUE(keyring.ok()) << keyring.error();
    // Setting the working directory to the temp dir makes file() the path that Save and Load use;
    // ScopedEnv puts the variable back when the fixture ends.
    env.set("KELVOTURN_WORKDIR", work.path());
  }
  std::string file() { return work.file("session.json"); }
  // What the Secret Service itself holds, asked through its own command-line tool.
  std::string storedToken() {
    return testsupport::lookupSecret(session::kCredentialService, session::kCredentialAccount);
  }

  testsupport::Keyring keyring;
  base::TempDir work;
  base::ScopedEnv env;
};

TEST_F(Session, SaveKeepsTheTokenInTheCredentialStoreOnly) {
  ASSERT_TRUE(session::Save("tok-1", "Alice"));
  EXPECT_EQ(storedToken(), "tok-1");
  EXPECT_EQ(modeOf(file()), 0600u);
  auto text = base::readFile(file());
  ASSERT_TRUE(text);
  // The raw text is searched as well as the parsed field, so the token must appear nowhere in the
  // file, not merely be missing from its key.
  EXPECT_EQ(text->find("tok-1"), std::string::npos);
  auto j = base::parseJson(*text);
  ASSERT_TRUE(j);
  // The token key is still written but left empty; the load below still returns the token, so it
  // must have come from the store.
  EXPECT_EQ((*j)["token"], "");
  EXPECT_EQ((*j)["login"], "Alice");
  EXPECT_TRUE(base::parseRFC3339((*j)["saved_at"].get<std::string>()));
  // A key the file format does not use is not written.
  EXPECT_FALSE(j->contains("note"));

  auto loaded = session::Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->Token, "tok-1");
  EXPECT_EQ((*loaded)->Login, "Alice");

  ASSERT_TRUE(session::Save("tok-2", "Alice"));  // replaces, never adds a second item
  EXPECT_EQ(storedToken(), "tok-2");
}

TEST_F(Session, EmptyTokenAndClearRemoveFileAndStoredToken) {
  ASSERT_TRUE(session::Save("tok-1", "alice"));
  ASSERT_TRUE(session::Save("", "alice"));
  EXPECT_FALSE(base::exists(file()));
  EXPECT_EQ(storedToken(), "<none>");

  ASSERT_TRUE(session::Save("tok-1", "alice"));
  ASSERT_TRUE(session::Clear());
  EXPECT_FALSE(base::exists(file()));
  EXPECT_EQ(storedToken(), "<none>");
  EXPECT_TRUE(session::Clear()) << "clearing nothing succeeds";
}

TEST_F(Session, AFileStillHoldingTheTokenMovesItIntoTheStore) {
  ASSERT_TRUE(base::writeFileAtomic(file(), R"({"token":"old-tok","login":"bob","saved_at":"2025-03-01T12:00:00Z","note":"x"})",
                                    base::kPrivateFile));
  auto loaded = session::Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->Token, "old-tok");
  EXPECT_EQ((*loaded)->Login, "bob");
  // The note field from the old file does not reach the loaded session.
  EXPECT_EQ((*loaded)->Note, "");
  // Loading moves the token: it is now in the store, and the file is rewritten with an empty token
  // and the same login.
  EXPECT_EQ(storedToken(), "old-tok");
  auto j = base::parseJson(*base::readFile(file()));
  EXPECT_EQ((*j)["token"], "");
  EXPECT_EQ((*j)["login"], "bob");
}

TEST_F(Session, NothingUsableStoredReadsAsNoSession) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
  } cases[] = {
      {"no file", std::nullopt},
      {"damaged JSON", R"({"token": "x", "login":)"},
      {"wrong type", R"({"token": 5, "login": "a"})"},
      {"bad time", R"({"token": "t", "login": "a", "saved_at": "yesterday"})"},
      {"empty token and nothing stored", R"({"token": "", "login": "a", "saved_at": "2025-03-01T12:00:00Z"})"},
  };
  // The result is ignored because the first case wants no file at all; each case then starts from
  // an empty directory.
  for (const auto& c : cases) {
    (void)base::removeFile(file());
    if (c.content) {
      ASSERT_TRUE(base::writeFileAtomic(file(), *c.content, base::kPrivateFile));
    }
    auto loaded = session::Load();
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    // Every unusable file loads as success with no session, not as an error; the last case shows
    // that an empty token with nothing in the store counts the same way.
    EXPECT_FALSE(*loaded) << c.name;
  }
}

TEST_F(Session, WithoutACredentialStoreNothingIsWrittenAndNothingLost) {
  keyring.stopService();
  auto saved = session::Save("tok-1", "alice");
  // With the service stopped, Save fails before writing the file, so a failed save never leaves a
  // login on disk without its token.
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("save session: credential store"), std::string::npos)
      << saved.error().message();
  EXPECT_FALSE(base::exists(file()));

  // An old file that still holds its token keeps it until the store can take it.
  std::string old = R"({"token":"old-tok","login":"bob","saved_at":"2025-03-01T12:00:00Z"})";
  ASSERT_TRUE(base::writeFileAtomic(file(), old, base::kPrivateFile));
  auto loaded = session::Load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->Token, "old-tok");
  // Load still returns the token from the file and leaves the file byte for byte as it was,
  // because the store cannot take the token yet.
  EXPECT_EQ(*base::readFile(file()), old);

  base::ScopedEnv noBus;
  // A bus socket path that does not exist makes the store unreachable in a second way; noBus
  // restores the variable at the end of the case.
  noBus.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + work.file("no-such-bus"));
  auto offBus = session::Save("tok-1", "alice");
  ASSERT_FALSE(offBus);
  EXPECT_NE(offBus.error().message().find("credential store"), std::string::npos);
  // This failed save also leaves the old file untouched.
  EXPECT_EQ(*base::readFile(file()), old);
}

TEST(SessionPath, WorkingDirectoryErrorsAreReturned) {
  base::TempDir tmp;
  ASSERT_TRUE(base::writeFileAtomic(tmp.file("file"), "x", base::kPublicFile));
  base::ScopedEnv env;
  // The working directory would lie under a regular file, so it cannot be created; path, Load and
  // Save each return that error instead of falling back to another place.
  env.set("KELVOTURN_WORKDIR", tmp.file("file/work"));
  EXPECT_FALSE(session::path());
  EXPECT_FALSE(session::Load());
  EXPECT_FALSE(session::Save("tok", "a"));
}

}  // namespace

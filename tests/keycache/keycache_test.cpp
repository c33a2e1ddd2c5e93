/*
 * Tests the key cache. It keeps one login's key list as JSON in cache/keys.json and each key's
 * config under wireguard/, both below the folder named by KELVOTURN_WORKDIR. The fixture points
 * that variable at a fresh temporary folder, so every save, load and clear call in a test works
 * inside it. LoadKeys returns a nested result: the outer part carries file-system errors, and the
 * inner optional is empty when nothing usable is stored for the given login. The wrong-login,
 * damaged-file and blank-login cases all rely on that inner emptiness, not on errors.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "keycache/keycache.h"
#include "keycache/keycache_internal.h"

namespace {

// Keeps only the permission bits, and gives 0 when stat fails, so a missing path never matches an
// expected mode.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class KeyCache : public ::testing::Test {
 protected:
  KeyCache() { env.set("KELVOTURN_WORKDIR", work.path()); }
  std::string keysFile() { return work.file("cache/keys.json"); }

  base::TempDir work;
  base::ScopedEnv env;
  // The two keys fill different fields, so the round trip checks set and unset fields alike.
  std::vector<panel::Key> keys{
      {.ID = 1, .Name = "svc1:home", .ServiceName = "svc1", .ServiceType = "wireguard-turn", .TrafficLimitGB = 50},
      {.ID = 2, .Name = "office", .ServiceType = "wg-turn", .TrafficRemainingBytes = 1024},
  };
};

TEST_F(KeyCache, ListIsFoundForTheSameLoginUnderCaseFolding) {
  // The file stores the login trimmed ("Alice"). Matching folds case and ignores surrounding
  // blanks. The file must be 0600 and its folder 0755.
  ASSERT_TRUE(keycache::SaveKeys("  Alice ", keys));
  EXPECT_EQ(modeOf(keysFile()), 0600u);
  EXPECT_EQ(modeOf(work.file("cache")), 0755u);
  auto j = base::parseJson(*base::readFile(keysFile()));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["login"], "Alice");
  EXPECT_TRUE(base::parseRFC3339((*j)["saved_at"].get<std::string>()));
  EXPECT_EQ((*j)["keys"].size(), 2u);

  for (const char* login : {"alice", "ALICE", " Alice"}) {
    auto found = keycache::LoadKeys(login);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_TRUE(*found) << login;
    EXPECT_EQ(**found, keys) << login;
  }
  // A login that does not match is not an error: the outer result succeeds and the inner optional
  // is empty.
  for (const char* login : {"bob", "", "   ", "alicia"}) {
    auto found = keycache::LoadKeys(login);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_FALSE(*found) << login;
  }

  // Full folding, beyond ASCII: ß is ss, Σ/σ/ς fold together.
  ASSERT_TRUE(keycache::SaveKeys("Straße", keys));
  // Saving under "Straße" replaces the earlier list. "STRASSE" matches only because folding turns
  // ß into two letters, which per-character lowercasing cannot do.
  EXPECT_TRUE(*keycache::LoadKeys("STRASSE"));
  EXPECT_TRUE(keycache::sameLogin("ΣΊΣΥΦΟΣ", "σίσυφος"));
  // Accents are not stripped, so é and e stay different.
  EXPECT_FALSE(keycache::sameLogin("alice", "alicé"));
}

TEST_F(KeyCache, BlankLoginWritesNothingAndEmptyListsStayLists) {
  // A login made only of blanks reports success yet writes no file.
  ASSERT_TRUE(keycache::SaveKeys(" \t", keys));
  EXPECT_FALSE(base::exists(keysFile()));

  // An empty list is written as a JSON array and loads as a found, empty list, which is distinct
  // from nothing stored.
  ASSERT_TRUE(keycache::SaveKeys("alice", {}));
  EXPECT_EQ((*base::parseJson(*base::readFile(keysFile())))["keys"], base::Json::array());
  auto empty = keycache::LoadKeys("alice");
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());

  ASSERT_TRUE(base::writeFileAtomic(keysFile(), R"({"login":"alice","keys":null})", base::kPrivateFile));
  auto null = keycache::LoadKeys("alice");
  ASSERT_TRUE(null && *null) << "an absent list is an empty list, still found";
  EXPECT_TRUE((*null)->empty());
}

TEST_F(KeyCache, DamagedFilesReadAsNothingStored) {
  ASSERT_TRUE(keycache::SaveKeys("alice", keys));
  // Each text breaks one rule in turn: invalid JSON, an array at top level, a non-string login,
  // keys not an array, a key whose id has the wrong type, and a blank login. Each overwrites the
  // valid file and must read back as nothing stored, not as an error.
  for (const char* text : {"{", "[]", R"({"login":5})", R"({"login":"alice","keys":{"a":1}})",
                           R"({"login":"alice","keys":[{"id":"x"}]})", R"({"login":"","keys":[]})"}) {
    ASSERT_TRUE(base::writeFileAtomic(keysFile(), text, base::kPrivateFile));
    auto r = keycache::LoadKeys("alice");
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_FALSE(*r) << text;
  }
  ASSERT_TRUE(keycache::ClearKeys());
  EXPECT_FALSE(base::exists(keysFile()));
  EXPECT_TRUE(keycache::ClearKeys()) << "a missing file is success";
}

TEST_F(KeyCache, ConfigFilesAreNamedFromTheKeyReference) {
  struct Case {
    std::string ref, file;
  } cases[] = {{"svc:1/2", "svc_1_2.conf"}, {"", "kelvoturn.conf"}, {"a\\b", "a_b.conf"}, {"...", "....conf"}};
  for (const auto& c : cases) {
    EXPECT_EQ(keycache::configFileName(c.ref), c.file) << c.ref;
    auto p = keycache::confPath(c.ref);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, work.file("wireguard/" + c.file));
  }
  // The references the panel refuses name no file either.
  for (std::string ref : {".", ".."}) {
    auto p = keycache::confPath(ref);
    ASSERT_FALSE(p) << ref;
    EXPECT_EQ(p.error().message(), "invalid key reference \"" + ref + "\"");
    EXPECT_FALSE(keycache::SaveConfig(ref, "[Interface]\n"));
    EXPECT_FALSE(keycache::LoadConfig(ref));
  }

  std::string bytes = "[Interface]\r\nPrivateKey = abc=\r\n";
  // The length argument keeps the NUL byte, which a plain C string would end at.
  bytes += std::string("\0\xff", 2);  // byte for byte, whatever the bytes
  ASSERT_TRUE(keycache::SaveConfig("svc:1/2", bytes));
  EXPECT_EQ(modeOf(work.file("wireguard/svc_1_2.conf")), 0600u);
  auto loaded = keycache::LoadConfig("svc:1/2");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, bytes);

  auto missing = keycache::LoadConfig("other");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // A zero-length config saves without error, but it loads exactly like a missing one.
  ASSERT_TRUE(keycache::SaveConfig("empty", ""));
  auto empty = keycache::LoadConfig("empty");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty) << "an empty config file is not a config";
}

TEST_F(KeyCache, FileSystemFailuresAreReported) {
  // An ordinary file sits where the folder must be, so creating or reading below it fails. That
  // failure must surface as an error rather than as nothing stored.
  ASSERT_TRUE(base::writeFileAtomic(work.file("cache"), "not a folder", base::kPublicFile));
  EXPECT_FALSE(keycache::SaveKeys("alice", keys));
  EXPECT_FALSE(keycache::LoadKeys("alice"));
  ASSERT_TRUE(base::writeFileAtomic(work.file("wireguard"), "not a folder", base::kPublicFile));
  EXPECT_FALSE(keycache::SaveConfig("svc:1", "x"));
  EXPECT_FALSE(keycache::LoadConfig("svc:1"));
}

}  // namespace

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace {

TEST(Json, MarshalIndentIsGoForm) {
  base::Json j;
  j["theme"] = "<dark> & co";
  j["list"] = base::Json::array();
  j["none"] = nullptr;
  j["n"] = 12;
  j["nested"] = {{"b", true}};
  EXPECT_EQ(base::marshalIndent(j),
            "{\n  \"theme\": \"\\u003cdark\\u003e \\u0026 co\",\n  \"list\": [],\n  \"none\": null,\n"
            "  \"n\": 12,\n  \"nested\": {\n    \"b\": true\n  }\n}");
  EXPECT_EQ(base::marshal(j), R"({"theme":"\u003cdark\u003e \u0026 co","list":[],"none":null,"n":12,"nested":{"b":true}})");
}

TEST(Json, GoFloatWritesWholeValuesWithoutFraction) {
  // goFloat writes whole doubles with no fraction, so 10.0 becomes 10 and -3.0 becomes -3, while
  // 2.5 keeps its fraction.
  base::Json j = base::Json::array({base::goFloat(10.0), base::goFloat(-3.0), base::goFloat(2.5), base::goFloat(0.0)});
  EXPECT_EQ(base::marshal(j), "[10,-3,2.5,0]");
}

TEST(Json, DamagedTextIsAnErrorNotAThrow) {
  EXPECT_FALSE(base::parseJson("{\"a\":"));
  EXPECT_TRUE(base::parseJson("{\"a\":1}"));
}

TEST(Files, AtomicWriteSetsModeAndReplaces) {
  base::TempDir dir;
  std::string p = dir.file("session.json");
  // The second write checks that an existing file is replaced; only the permission bits are
  // compared with 0600.
  ASSERT_TRUE(base::writeFileAtomic(p, "one", base::kPrivateFile));
  ASSERT_TRUE(base::writeFileAtomic(p, "two", base::kPrivateFile));
  EXPECT_EQ(base::readFile(p).value(), "two");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Files, FailedWriteLeavesDestinationAndNoTemporary) {
  base::TempDir dir;
  // A non-empty folder in the destination's place makes the final rename fail, even as root.
  std::string p = dir.file("prefs.json");
  // This makes p itself a folder holding keep, so no file can be renamed onto it.
  ASSERT_TRUE(base::mkdirAll(base::joinPath(p, "keep")));
  auto r = base::writeFileAtomic(p, "new", base::kPublicFile);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::hasPrefix(r.error().message(), "rename " + p + ": "));
  EXPECT_TRUE(base::exists(base::joinPath(p, "keep")));
  // Only the p folder may remain; a leftover temporary would make the count 2.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "the temporary file must be removed";
}

TEST(Files, MissingFileIsNotExist) {
  auto r = base::readFile("/nonexistent/kelvo");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::isNotExist(r.error()));
}

TEST(Files, MkdirAllCreatesParentsAndAcceptsExisting) {
  base::TempDir dir;
  std::string deep = dir.file("a/b/c");
  ASSERT_TRUE(base::mkdirAll(deep));
  // Calling it again on a tree that already exists still succeeds.
  ASSERT_TRUE(base::mkdirAll(deep));
  ASSERT_TRUE(base::writeFileAtomic(dir.file("f"), "x", base::kPublicFile));
  // A path below a regular file cannot be created.
  EXPECT_FALSE(base::mkdirAll(dir.file("f/sub")));
}

TEST(Strings, GoSemantics) {
  // Unicode spaces such as U+00A0 and U+3000 are trimmed, not only ASCII ones.
  EXPECT_EQ(base::trimSpace(" \t\u00a0x y\n\u3000"), "x y");
  // An empty input still gives one empty field, and adjacent separators give an empty field
  // between them.
  EXPECT_EQ(base::split("", ","), std::vector<std::string>{""});
  EXPECT_EQ(base::split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(base::fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  // The \r of a CRLF is dropped, and no empty line follows the final newline.
  EXPECT_EQ(base::splitLines("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(base::trimRight("http://x///", "/"), "http://x");
  // Keeps the first n bytes and adds an ellipsis only when something was cut.
  EXPECT_EQ(base::truncateBytes("abcdef", 3), "abc\u2026");
  EXPECT_EQ(base::truncateBytes("abc", 3), "abc");
}

}  // namespace

/*
 * Checks the front-end files compiled into the shell and the bridge's own checks. Each embedded
 * asset must match the built dist folder, or the placeholder folder when no build exists. Other
 * cases check how paths resolve to assets and content types, that the CMake embed script keeps
 * every byte, and that bad bindings are refused both when a dispatcher is made and when a headless
 * run starts. A last case checks that the generated bridge script quotes the values it embeds.
 * KELVO_SOURCE_DIR gives the root of the source tree.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/runner.h"
#include "base/strings.h"
#include "shell/bridge.h"
#include "shell/shell.h"

namespace {

TEST(Assets, EmbeddedFilesMatchTheFrontEndFolder) {
  std::string dist = KELVO_SOURCE_DIR "/frontend/dist";
  // The folder to compare against is dist when it exists and the placeholder otherwise; embedded
  // paths begin with a slash, so they are appended to it directly.
  std::string folder = base::exists(dist) ? dist : KELVO_SOURCE_DIR "/frontend/placeholder";
  const auto& assets = shell::embeddedAssets();
  ASSERT_FALSE(assets.empty());
  for (const auto& a : assets) {
    auto onDisk = base::readFile(folder + a.path);
    ASSERT_TRUE(onDisk) << a.path;
    EXPECT_EQ(a.data, *onDisk) << a.path;
  }
  // "/" resolves to /index.html, while a missing file and a path climbing out with .. both find
  // nothing.
  const shell::Asset* index = shell::findAsset(assets, "/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_EQ(index->contentType, "text/html; charset=utf-8");
  EXPECT_TRUE(base::contains(index->data, "/kelvo-bridge.js"));  // the page loads the bridge first
  EXPECT_EQ(shell::findAsset(assets, "/missing.js"), nullptr);
  EXPECT_EQ(shell::findAsset(assets, "/../index.html"), nullptr);
}

TEST(Assets, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-4f2a.js", "text/javascript; charset=utf-8"},
      {"/assets/index-4f2a.CSS", "text/css; charset=utf-8"},
      {"/logo.svg", "image/svg+xml"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/v1.2/LICENSE", "application/octet-stream"},
      {"/noextension", "application/octet-stream"},
  };
  // The type comes from the last extension and ignores case, as the .CSS case shows; a dot inside
  // a folder name, as in v1.2, or no extension at all gives the generic binary type.
  for (const auto& c : cases) EXPECT_EQ(shell::contentTypeFor(c.path), c.type) << c.path;
}

TEST(Assets, EmbedStepKeepsEveryByte) {
  base::TempDir dir;
  ASSERT_TRUE(base::mkdirAll(dir.file("in/sub")));
  // Three bytes including a NUL and 0xff, built with an explicit length because a plain literal
  // would stop at the NUL.
  ASSERT_TRUE(base::writeFileAtomic(dir.file("in/sub/b.bin"), std::string("\x00\xff\n", 3), base::kPublicFile));
  ASSERT_TRUE(base::writeFileAtomic(dir.file("in/empty.txt"), "", base::kPublicFile));
  // Runs the embed script in CMake's script mode (-P) with the input folder and output file given
  // as -D definitions.
  auto r = base::runner().run({.program = "cmake",
                               .args = {"-DASSET_DIR=" + dir.file("in"), "-DOUTPUT=" + dir.file("out.cpp"), "-P",
                                        KELVO_SOURCE_DIR "/src/shell/embed_assets.cmake"}});
  ASSERT_TRUE(r.ok()) << r.output;
  auto out = base::readFile(dir.file("out.cpp"));
  ASSERT_TRUE(out);
  // The files are numbered file0 and file1 in the order shown, and each entry gives the byte
  // length, so the empty file is 0 and b.bin is 3; the array itself ends with an extra 0 after the
  // data.
  EXPECT_TRUE(base::contains(*out, "{\"/empty.txt\", reinterpret_cast<const char*>(file0), 0}")) << *out;
  EXPECT_TRUE(base::contains(*out, "{\"/sub/b.bin\", reinterpret_cast<const char*>(file1), 3}")) << *out;
  EXPECT_TRUE(base::contains(*out, "const unsigned char file1[] = {\n0x00,0xff,0x0a,0};")) << *out;
}

TEST(Bridge, RefusesBindingsThatCannotBecomeScript) {
  // A binding that always succeeds; the cases differ only in names and in the one null function.
  auto ok = [](const base::Json&) -> base::Result<base::Json> { return base::Json(nullptr); };
  struct Case {
    std::vector<shell::Binding> bindings;
    std::string error;
  } cases[] = {
      {{{"Connect", ok}, {"Connect", ok}}, "bind method \"Connect\": bound twice"},
      {{{"Get-Info", ok}}, "bind method \"Get-Info\": not a valid name"},
      {{{"", ok}}, "bind method \"\": not a valid name"},
      {{{"Nothing", nullptr}}, "bind method \"Nothing\": no function"},
  };
  for (const auto& c : cases) {
    // Each bad set is refused by Dispatcher::make, and runHeadless returns the same message
    // prefixed with "headless bridge: ", so the run fails before it listens.
    auto d = shell::Dispatcher::make(c.bindings);
    ASSERT_FALSE(d) << c.error;
    EXPECT_EQ(d.error().message(), c.error);
    auto run = shell::runHeadless({}, c.bindings, {}, {});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message(), "headless bridge: " + c.error);
  }
}

TEST(Bridge, ScriptQuotesWhatItEmbeds) {
  auto script = shell::bridgeScript({"GetAppInfo", "Connect"}, {.transport = shell::Transport::WebKit,
                                                                .dragRegionProperty = "--x\"</script>",
                                                                .dragRegionValue = "drag"});
  EXPECT_TRUE(base::contains(script, R"(const METHODS = ["GetAppInfo","Connect"];)"));
  EXPECT_TRUE(base::contains(script, R"(const DRAG_PROPERTY = "--x\"\u003c/script\u003e";)")) << script;
  EXPECT_TRUE(base::contains(script, "window.webkit.messageHandlers[HANDLER]"));
  // With default options the script calls the bridge through fetch over HTTP and carries no WebKit
  // handler code.
  auto http = shell::bridgeScript({"GetAppInfo"}, {});
  EXPECT_TRUE(base::contains(http, "fetch(\"/bridge/call\""));
  EXPECT_FALSE(base::contains(http, "messageHandlers"));
}

}  // namespace

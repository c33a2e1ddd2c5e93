// Files written and trusted by a root process: the writer never follows a link planted in
// its folder, modes are set on open files, and a folder is trusted only when nobody but
// root and the invoking user can change what is in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fd.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"

namespace {

// lstat reports a link's own mode rather than its target's; the mask keeps the permission, setuid,
// setgid and sticky bits.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted so comparisons do not depend on the order the folder lists its entries.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A root-only file somewhere else that a planted link points at.
struct Victim {
  // Lives in a separate TempDir with mode 0600 and known contents, so a write or chmod that went
  // through a planted link would change what expectUntouched checks.
  explicit Victim(const base::TempDir& dir) : path(dir.file("victim")) {
    EXPECT_TRUE(base::writeFileAtomic(path, "root only", 0600));
  }
  // "<gone>" stands in when the file cannot be read, so a deleted victim fails the comparison
  // instead of throwing.
  void expectUntouched() const {
    EXPECT_EQ(base::readFile(path).value_or("<gone>"), "root only");
    EXPECT_EQ(modeOf(path), 0600u);
  }
  std::string path;
};

TEST(FileWriter, PlantedLinksAreReplacedNeverFollowed) {
  base::TempDir outside, dir;
  Victim victim(outside);
  struct Case {
    const char* name;
    base::FileWriter::Temp temp;
    const char* link;  // the name the link is planted under, in the destination's folder
    bool commit;
  };
  // The last test's error shows a Fixed writer's temporary is "<dest>.tmp", so a link planted
  // under client.tmp sits in its way; the last two cases plant the link under the destination name
  // itself.
  const Case cases[] = {
      {"leftover .tmp, committed", base::FileWriter::Temp::Fixed, "client.tmp", true},
      {"leftover .tmp, abandoned", base::FileWriter::Temp::Fixed, "client.tmp", false},
      {"destination itself, committed", base::FileWriter::Temp::Fixed, "client", true},
      {"destination itself, unique temporary", base::FileWriter::Temp::Unique, "client", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all on a link removes the link, not its target, so each case starts with only its own
    // planted link.
    std::filesystem::remove_all(dir.file("client"));
    std::filesystem::remove_all(dir.file("client.tmp"));
    ASSERT_EQ(::symlink(victim.path.c_str(), dir.file(c.link).c_str()), 0);
    {
      auto w = base::FileWriter::create(dir.file("client"), c.temp);
      ASSERT_TRUE(w) << w.error().message();
      ASSERT_TRUE(w->write("downloaded"));
      if (c.commit) {
        ASSERT_TRUE(w->commit(base::kExecutable));
      }
    }
    victim.expectUntouched();
    EXPECT_FALSE(base::exists(dir.file("client.tmp"))) << "no temporary (nor the planted link) is left";
    if (c.commit) {
      EXPECT_EQ(base::readFile(dir.file("client")).value_or(""), "downloaded");
      // commit applies kExecutable, seen here as 0755, to the file it wrote, even where a link
      // stood at that name before.
      EXPECT_EQ(modeOf(dir.file("client")), 0755u);
    }
  }
}

TEST(FileWriter, AFolderThatIsALinkIsRefused) {
  base::TempDir outside, dir;
  // The folder on the way is itself a link: create fails naming that folder, and writeFileAtomic
  // fails the same way, so nothing lands in outside.
  ASSERT_EQ(::symlink(outside.path().c_str(), dir.file("scripts").c_str()), 0);
  auto w = base::FileWriter::create(dir.file("scripts/routes-macos.sh"), base::FileWriter::Temp::Fixed);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "open " + dir.file("scripts") + ": a symbolic link, not followed");
  EXPECT_FALSE(base::writeFileAtomic(dir.file("scripts/x.json"), "{}", base::kPublicFile));
  EXPECT_TRUE(entries(outside.path()).empty());
}

TEST(FileWriter, AnotherWriterTakingTheFixedNameIsNotRenamedIn) {
  base::TempDir dir;
  std::string dest = dir.file("client");
  ASSERT_TRUE(base::writeFileAtomic(dest, "old", 0755));
  auto first = base::FileWriter::create(dest, base::FileWriter::Temp::Fixed);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->write("first, complete"));
  // A second download starts: it clears the name and begins its own file.
  auto second = base::FileWriter::create(dest, base::FileWriter::Temp::Fixed);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->write("second, partial"));
  auto r = first->commit(0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rename " + dest + ".tmp: replaced by another writer");
  EXPECT_EQ(base::readFile(dest).value(), "old");
  ASSERT_TRUE(second->write(", now complete"));
  ASSERT_TRUE(second->commit(0755));
  EXPECT_EQ(base::readFile(dest).value(), "second, partial, now complete");
  // After the second commit only the destination is left, with no temporary beside it.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"client"});
}

TEST(ChmodRegularFile, ChangesFilesAndRefusesLinksAndOthers) {
  base::TempDir outside, dir;
  Victim victim(outside);
  ASSERT_TRUE(base::writeFileAtomic(dir.file("script"), "#!/bin/sh\n", 0600));
  ASSERT_TRUE(base::chmodRegularFile(dir.file("script"), 0755));
  EXPECT_EQ(modeOf(dir.file("script")), 0755u);

  ASSERT_EQ(::symlink(victim.path.c_str(), dir.file("link").c_str()), 0);
  ASSERT_TRUE(base::mkdirAll(dir.file("folder"), 0700));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // A link, a folder and a fifo all get the same refusal; the link's target is the victim, checked
  // below.
  for (const char* name : {"link", "folder", "fifo"}) {
    auto r = base::chmodRegularFile(dir.file(name), 0755);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "chmod " + dir.file(name) + ": not a regular file");
  }
  // A second name of some other file: the other file keeps its mode.
  ASSERT_EQ(::link(victim.path.c_str(), dir.file("hard").c_str()), 0);
  auto hard = base::chmodRegularFile(dir.file("hard"), 0755);
  ASSERT_FALSE(hard);
  EXPECT_EQ(hard.error().message(), "chmod " + dir.file("hard") + ": the file has another name (a hard link), not changed");
  victim.expectUntouched();
  EXPECT_EQ(modeOf(dir.file("folder")), 0700u);
  // A missing file is refused as well.
  EXPECT_FALSE(base::chmodRegularFile(dir.file("missing"), 0755));

  // The link points at the non-empty victim yet is false, so this check does not follow links; an
  // empty regular file is false too.
  EXPECT_TRUE(base::isNonEmptyRegularFile(dir.file("script")));
  EXPECT_FALSE(base::isNonEmptyRegularFile(dir.file("link")));
  ASSERT_TRUE(base::writeFileAtomic(dir.file("empty"), "", 0644));
  EXPECT_FALSE(base::isNonEmptyRegularFile(dir.file("empty")));
}

TEST(ReadOwnFile, ReadsTheFileItselfAndNothingItPointsAt) {
  base::TempDir outside, dir;
  Victim victim(outside);
  ASSERT_TRUE(base::writeFileAtomic(dir.file("conf"), "[Interface]\n", 0600));
  EXPECT_EQ(base::readOwnFile(dir.file("conf")).value_or("<error>"), "[Interface]\n");
  auto missing = base::readOwnFile(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::isNotExist(missing.error())) << "a missing file stays \"does not exist\" for callers";

  ASSERT_EQ(::symlink(victim.path.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::link(victim.path.c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(base::mkdirAll(outside.file("wireguard")));
  ASSERT_TRUE(base::writeFileAtomic(outside.file("wireguard/key.conf"), "elsewhere", 0600));
  ASSERT_EQ(::symlink(outside.file("wireguard").c_str(), dir.file("wireguard").c_str()), 0);
  // The last case's link is the parent folder, so its message names that folder; an empty reason
  // marks it in the loop below.
  const std::pair<std::string, std::string> refused[] = {
      {"link", ": a symbolic link, not followed"},
      {"hard", ": the file has another name (a hard link), not read"},
      {"fifo", ": not a regular file"},  // and the open does not wait for a writer
      {"wireguard/key.conf", ""},        // the folder is the link
  };
  for (const auto& [name, why] : refused) {
    auto r = base::readOwnFile(dir.file(name));
    // The text after << is built only when the assertion fails, that is when r holds a value, so
    // *r is then valid.
    ASSERT_FALSE(r) << name << " read as " << *r;
    std::string expected = why.empty() ? "open " + dir.file("wireguard") + ": a symbolic link, not followed"
                                       : "open " + dir.file(name) + why;
    EXPECT_EQ(r.error().message(), expected);
  }
  victim.expectUntouched();
}

TEST(OpenOwnFileForAppend, CreatesOrAppendsToTheFileItselfOnly) {
  base::TempDir outside, dir;
  Victim victim(outside);
  // A new file gets its mode whatever the umask; an existing one keeps its own and grows.
  mode_t umask = ::umask(077);
  auto created = base::openOwnFileForAppend(dir.file("new.log"), base::kPublicFile);
  ::umask(umask);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(base::writeAll(created->get(), "first\n"));
  EXPECT_EQ(modeOf(dir.file("new.log")), 0644u);
  ASSERT_TRUE(base::writeFileAtomic(dir.file("old.log"), "earlier\n", 0600));
  auto existing = base::openOwnFileForAppend(dir.file("old.log"), base::kPublicFile);
  ASSERT_TRUE(existing) << existing.error().message();
  ASSERT_TRUE(base::writeAll(existing->get(), "later\n"));
  EXPECT_EQ(base::readFile(dir.file("old.log")).value_or(""), "earlier\nlater\n");
  // An existing file keeps its own 0600 although kPublicFile was asked for; only new files get
  // that mode.
  EXPECT_EQ(modeOf(dir.file("old.log")), 0600u);

  ASSERT_EQ(::symlink(victim.path.c_str(), dir.file("link.log").c_str()), 0);
  // A dangling link: following it with a create would make outside/dangling, which the final check
  // shows never appears.
  ASSERT_EQ(::symlink(outside.file("dangling").c_str(), dir.file("dangling.log").c_str()), 0);
  ASSERT_EQ(::link(victim.path.c_str(), dir.file("hard.log").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo.log").c_str(), 0600), 0);
  // The logs folder is a link to outside, so "logs/victim" would reach the victim through it.
  ASSERT_EQ(::symlink(outside.path().c_str(), dir.file("logs").c_str()), 0);
  const std::pair<std::string, std::string> refused[] = {
      {"link.log", "open " + dir.file("link.log") + ": a symbolic link, not followed"},
      {"dangling.log", "open " + dir.file("dangling.log") + ": a symbolic link, not followed"},
      {"hard.log", "open " + dir.file("hard.log") + ": the file has another name (a hard link), not written"},
      {"fifo.log", "open " + dir.file("fifo.log") + ": not a regular file"},
      {"logs/victim", "open " + dir.file("logs") + ": a symbolic link, not followed"},
  };
  for (const auto& [name, why] : refused) {
    auto r = base::openOwnFileForAppend(dir.file(name), base::kPublicFile);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), why);
  }
  victim.expectUntouched();
  EXPECT_FALSE(base::exists(outside.file("dangling")));
}

// Run as root, the files of the working directory that decide what root runs are used only
// when root wrote them: the folder belongs to the user, who could plant any file there.
TEST(OwnFiles, AsRootAFileSomeoneElseOwnsIsRefusedAndLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  base::TempDir dir;
  const uid_t nobody = 65534;
  std::string planted = dir.file("prefs.json");
  ASSERT_TRUE(base::writeFileAtomic(planted, "{}", 0644));
  // The file is given to uid 65534 while keeping mode 0644, so only its owner makes it unfit.
  ASSERT_EQ(::chown(planted.c_str(), nobody, nobody), 0);
  // Builds the shared tail of the three messages; only the phrase saying what was not done
  // differs.
  auto owned = [](const std::string& notDone) {
    return ": owned by uid 65534, not by root, " + notDone + ": as root the program uses only the files it wrote itself";
  };

  auto read = base::readOwnFile(planted);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "open " + planted + owned("not read"));
  auto append = base::openOwnFileForAppend(planted, base::kPublicFile);
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().message(), "open " + planted + owned("not written"));
  auto chmod = base::chmodRegularFile(planted, 0755);
  ASSERT_FALSE(chmod);
  EXPECT_EQ(chmod.error().message(), "chmod " + planted + owned("not changed"));

  // The refusals leave owner, mode and contents exactly as they were.
  struct stat st{};
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(base::readFile(planted).value_or(""), "{}");

  // The same file once root owns it.
  ASSERT_EQ(::chown(planted.c_str(), 0, 0), 0);
  EXPECT_EQ(base::readOwnFile(planted).value_or("<refused>"), "{}");
  EXPECT_TRUE(base::openOwnFileForAppend(planted, base::kPublicFile));
  EXPECT_TRUE(base::chmodRegularFile(planted, 0600));
}

class TrustedDir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  }
  // A folder below the test's root-only base with the given owner and mode.
  std::string folder(const std::string& rel, mode_t mode, uid_t owner = 0) {
    // chmod after creation sets the exact mode, since bits such as 0777 or 01777 may not survive
    // mkdir under the umask; the group is always root.
    std::string p = tmp.file(rel);
    EXPECT_TRUE(base::mkdirAll(p, 0755));
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    EXPECT_EQ(::chown(p.c_str(), owner, 0), 0);
    return p;
  }
  // lchown gives the owner to the link itself, not its target, since link owners are judged too.
  std::string link(const std::string& rel, const std::string& target, uid_t owner = 0) {
    std::string p = tmp.file(rel);
    EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    EXPECT_EQ(::lchown(p.c_str(), owner, 0), 0);
    return p;
  }
  base::TempDir tmp;
};

TEST_F(TrustedDir, OwnersAndWritersOfEveryFolderOnTheWay) {
  const uid_t user = 1000, stranger = 1001;
  std::string safe = folder("safe/work", 0755);
  std::string userOwned = folder("user/work", 0700, user);
  std::string groupWritable = folder("group/work", 0775);
  std::string worldWritable = folder("world", 0777);
  folder("world/work", 0755);
  std::string sticky = folder("sticky", 01777);  // as /tmp is
  folder("sticky/work", 0755);
  folder("strangers", 0755, stranger);
  folder("strangers/work", 0755);
  // The links: absolute to safe, relative "work/../work", one owned by the stranger inside sticky,
  // and one from safe into sticky/work.
  link("safe/link", safe);
  link("safe/relative-link", "work/../work");
  link("sticky/link-by-stranger", safe, stranger);
  link("safe/link-into-sticky", tmp.file("sticky/work"));

  const std::vector<uid_t> invoking{user};
  struct Case {
    std::string path;
    std::vector<uid_t> owners;
    std::string error;  // "" when trusted
  };
  // owners lists the uids trusted besides root. Each error names the first untrusted folder on the
  // way: world/work is 0755 yet fails on world, and both links touching sticky fail on sticky, the
  // folder holding one and the target of the other.
  const Case cases[] = {
      {safe, {}, ""},
      {tmp.file("safe/./work/../work"), {}, ""},
      {tmp.file("safe/link"), {}, ""},
      {tmp.file("safe/relative-link"), {}, ""},
      {userOwned, invoking, ""},
      {userOwned, {}, base::quote(userOwned) + " is owned by uid 1000, not by root or the user who started the program"},
      {userOwned, {stranger}, base::quote(userOwned) + " is owned by uid 1000, not by root or the user who started the program"},
      {groupWritable, {}, base::quote(groupWritable) + " is writable by group or others (mode 0775)"},
      {tmp.file("world/work"), {}, base::quote(worldWritable) + " is writable by group or others (mode 0777)"},
      {tmp.file("sticky/work"), {}, base::quote(sticky) + " is writable by group or others (mode 1777)"},
      {tmp.file("strangers/work"), invoking,
       base::quote(tmp.file("strangers")) + " is owned by uid 1001, not by root or the user who started the program"},
      {tmp.file("sticky/link-by-stranger"), {}, base::quote(sticky) + " is writable by group or others (mode 1777)"},
      {tmp.file("safe/link-into-sticky"), {}, base::quote(sticky) + " is writable by group or others (mode 1777)"},
      {"/tmp", {}, "\"/tmp\" is writable by group or others (mode 1777)"},
  };
  for (const auto& c : cases) {
    auto r = base::checkTrustedDir(c.path, c.owners);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.error) << c.path;
    }
  }
  // A missing folder still reports "does not exist", so callers can tell it apart from an
  // untrusted one.
  auto missing = base::checkTrustedDir(tmp.file("safe/none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::isNotExist(missing.error()));
}

TEST_F(TrustedDir, ALinkOwnedByAStrangerIsNotTrustedEvenToASafeFolder) {
  // safe and holder are both root's 0755 folders, so only the link's owner can make this fail.
  std::string safe = folder("safe", 0755);
  folder("holder", 0755);
  std::string byStranger = link("holder/link", safe, 1001);
  auto r = base::checkTrustedDir(byStranger);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            base::quote(byStranger) + " is owned by uid 1001, not by root or the user who started the program");
}

TEST_F(TrustedDir, RootsTemporaryFoldersAreTrusted) {
  // The tests' own working directories live here; the program must accept them as root.
  EXPECT_TRUE(base::checkTrustedDir(tmp.path())) << tmp.path();
  // The base is not under /tmp, which the table above shows is refused for its mode 1777.
  EXPECT_FALSE(base::hasPrefix(tmp.path(), "/tmp/"));
}

}  // namespace

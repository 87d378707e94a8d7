/*
 * Packs small tar.xz archives in memory, unpacks them with ExtractBundle, and compares the files
 * on disk or the error text with what is expected. The entry helpers feed tarxz(), and the
 * fixture's extract() passes the bytes on with a cancel channel that stays silent. Many tests
 * compare a listing of the whole scratch directory, not just of the destination, so a staging tree
 * left beside it makes them fail too. The same route is then driven with damaged archives, hostile
 * names, size limits and cancels. StagingPath and BundleEntryPath are also tested on their own.
 */
#include "installer/extract.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <any>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fsutil.h"
#include "releasegen/releasegen.h"

namespace cloistra::installer {
namespace {

namespace fs = std::filesystem;
using releasegen::TarEntry;
using ::testing::HasSubstr;

TarEntry dir(std::string name, unsigned mode = 0755) {
  TarEntry e;
  e.name = std::move(name);
  e.kind = TarEntry::kDir;
  e.mode = mode;
  return e;
}
// The fixed default mtime keeps the current time out of the entries. The kind stays at TarEntry's
// default.
TarEntry file(std::string name, std::string data, unsigned mode = 0644, std::time_t mtime = 1600000000) {
  TarEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.mode = mode;
  e.mtime = mtime;
  return e;
}
TarEntry symlink(std::string name, std::string target) {
  TarEntry e;
  e.name = std::move(name);
  e.kind = TarEntry::kSymlink;
  e.mode = 0777;
  e.linkname = std::move(target);
  return e;
}

// Returns a value, so it cannot use ASSERT_*, which needs a void function. A packing error is
// recorded as a test failure and the caller goes on with an empty archive.
std::string tarxz(const std::vector<TarEntry>& entries, int threads = 1) {
  auto r = releasegen::WriteTarXZ(entries, 1, threads);
  if (!r) ADD_FAILURE() << r.error().What();
  return r.value_or("");
}

// gtest makes a new object for each test, so each has its own scratch directory. dest_ is named
// but not created; a test that needs an earlier tree makes it itself.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, hence a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/extract_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
    dest_ = scratch_ + "/dest";
    // With the mask at 0, modes on disk are those the extraction asked for. Under a mask of 077 a
    // file created as 0755 would show up as 0700.
    oldMask_ = ::umask(0);
  }
  // The mask belongs to the whole process, so it is put back for the tests that follow.
  void TearDown() override {
    ::umask(oldMask_);
    fs::remove_all(scratch_);
  }
  Status extract(const std::string& archive) { return ExtractBundle(dest_, AsBytes(archive), never_); }
  // A view, not a copy, so the string must outlive its use. A temporary, as in
  // AsBytes(tarxz(...)), lasts to the end of the full expression and so through the call.
  static std::span<const std::byte> AsBytes(const std::string& s) { return std::as_bytes(std::span(s)); }

  // Everything below the scratch directory, as "path" or "path/" for dirs.
  std::vector<std::string> scratchListing() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(scratch_)) {
      out.push_back(fs::relative(e.path(), scratch_).string() + (e.is_directory() ? "/" : ""));
    }
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string scratch_, dest_;
  // Nothing is sent on it and it is not closed, so it does not become ready and cancels nothing.
  Chan<std::any> never_{1};
  mode_t oldMask_ = 0;
};

TEST_F(ExtractTest, ReproducesTheTreeWithModesAndTimes) {
  std::string big(3 << 20, '\0');
  // Scrambles the index so that data written at a wrong offset is likely to differ. Byte 0 is 0;
  // byte 1 is 2654435761 >> 13 = 324027, whose low eight bits are 187.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The last name must come out as Browser/notes.txt: the container is dropped, "." and the empty
  // part vanish, and "Data/.." cancels out.
  std::vector<TarEntry> entries = {
      dir("vesk-browser/"),
      dir("vesk-browser/Browser/"),
      file("vesk-browser/Browser/start", "#!/bin/sh\n", 04755, 1500000000),
      file("vesk-browser/Browser/libbig.so", big, 0600),
      dir("vesk-browser/Browser/Data/", 0700),
      file("vesk-browser/Browser/Data/empty", "", 0640),
      file("vesk-browser/./Browser//Data/../notes.txt", "notes"),
  };
  // An earlier tree with a file the archive lacks. The listing below has no old/, so the tree is
  // replaced, not merged.
  ASSERT_TRUE(fs::create_directories(dest_ + "/old"));
  ASSERT_TRUE(WriteFileAtomic(dest_ + "/old/stale", "x", 0600));

  Status s = extract(tarxz(entries, 4));
  ASSERT_TRUE(s) << s.error().What();

  EXPECT_THAT(scratchListing(), ::testing::ElementsAre("dest/", "dest/Browser/", "dest/Browser/Data/",
                                                       "dest/Browser/Data/empty", "dest/Browser/libbig.so",
                                                       "dest/Browser/notes.txt", "dest/Browser/start"));
  struct Want {
    const char* path;
    const std::string* data;
    unsigned mode;
  };
  std::string start = "#!/bin/sh\n", empty, notes = "notes";
  for (const Want& w : {Want{"Browser/start", &start, 0755}, Want{"Browser/libbig.so", &big, 0600},
                        Want{"Browser/Data/empty", &empty, 0640}, Want{"Browser/notes.txt", &notes, 0644}}) {
    SCOPED_TRACE(w.path);
    std::string p = JoinPath(dest_, w.path);
    auto got = ReadFile(p);
    ASSERT_TRUE(got);
    // EXPECT_EQ would print both strings on a mismatch, and one pair is 3 MiB each.
    EXPECT_TRUE(*got == *w.data);
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Set-user-ID and the like never survive: only permission bits.
    EXPECT_EQ(st.st_mode & 07777, w.mode);
  }
  struct stat st;
  ASSERT_EQ(::stat((dest_ + "/Browser/start").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000);
  ASSERT_EQ(::stat((dest_ + "/Browser/Data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The container entry has mode 0755, yet the destination itself must be 0700: the mode of that
  // entry is not carried over.
  ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Several cases put acceptable entries before the bad one, so part of the tree may already be
// unpacked when the refusal comes. In "dot-dot after a part", dropping the container leaves
// a/../../../x, which cleans to ../../x.
TEST_F(ExtractTest, RefusedEntriesLeaveTheInstalledTreeAsItWas) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string wantErr;
  } cases[] = {
      {"top-level file", {file("README", "x"), dir("vesk-browser/")}, "expecting container dir, got file: README"},
      {"symbolic link",
       {dir("vesk-browser/"), file("vesk-browser/a", "a"), symlink("vesk-browser/lib", "/etc")},
       "symlinks not supported: "},
      {"dot-dot", {dir("vesk-browser/"), file("vesk-browser/../x", "evil")}, "path leaves the destination"},
      {"dot-dot after a part",
       {dir("vesk-browser/"), file("vesk-browser/a/../../../x", "evil")},
       "path leaves the destination"},
      {"dot-dot directory", {dir("vesk-browser/"), dir("vesk-browser/..")}, "path leaves the destination"},
      {"garbage", {}, "xz: "},
  };
  ASSERT_TRUE(MkdirAll(dest_, 0700));
  ASSERT_TRUE(WriteFileAtomic(dest_ + "/keep", "the user's file", 0600));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without entries stands for bytes that are not an archive at all.
    Status s = extract(c.entries.empty() ? std::string("not an archive at all") : tarxz(c.entries));
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().What(), HasSubstr(c.wantErr));
    // Nothing of the refused archive remains, not even beside the tree.
    EXPECT_EQ(scratchListing(), (std::vector<std::string>{"dest/", "dest/keep"}));
    EXPECT_EQ(ReadFile(dest_ + "/keep").value_or(""), "the user's file");
  }
}

TEST_F(ExtractTest, NoTreeIsLeftWhenThereWasNone) {
  Status s = extract(tarxz({dir("vesk-browser/"), file("vesk-browser/a", "a"), symlink("vesk-browser/l", "/")}));
  ASSERT_FALSE(s);
  // An empty listing means that not even the destination directory was created.
  EXPECT_TRUE(scratchListing().empty());
}

TEST_F(ExtractTest, CheckSeesTheNewTreeAndCanRefuseIt) {
  ASSERT_TRUE(MkdirAll(dest_, 0700));
  ASSERT_TRUE(WriteFileAtomic(dest_ + "/old", "old", 0600));
  const std::string archive = tarxz({dir("vesk-browser/"), file("vesk-browser/new", "new")});
  std::string seen;
  Status s = ExtractBundle(dest_, AsBytes(archive), never_, [&](const std::string& tree) -> Status {
    seen = ReadFile(tree + "/new").value_or("");
    // The check gets the staging tree, before the destination is touched. EXPECT_NE is used
    // because ASSERT_* cannot return from a lambda that yields a Status.
    EXPECT_NE(tree, dest_);
    return Fail(Error("refused by the check"));
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().What(), "refused by the check");
  EXPECT_EQ(seen, "new");
  EXPECT_EQ(scratchListing(), (std::vector<std::string>{"dest/", "dest/old"}));

  // A check may finish the tree; what it adds is swapped in with it.
  s = ExtractBundle(dest_, AsBytes(archive), never_,
                    [](const std::string& tree) { return WriteFileAtomic(tree + "/added", "x", 0600); });
  ASSERT_TRUE(s) << s.error().What();
  // "old" is gone: the accepted tree replaces the earlier one, which had outlived the refused
  // attempt above.
  EXPECT_EQ(scratchListing(), (std::vector<std::string>{"dest/", "dest/added", "dest/new"}));
}

TEST_F(ExtractTest, LeftoversOfAKilledRunAreCleared) {
  // A run killed while unpacking, and one killed between the swap and the
  // removal of the old tree, each leave a hidden sibling behind.
  for (const char* leftover : {"/.dest.new/half", "/.dest.old/stale"}) {
    std::string p = scratch_ + leftover;
    ASSERT_TRUE(MkdirAll(p.substr(0, p.rfind('/')), 0700));
    ASSERT_TRUE(WriteFileAtomic(p, "x", 0600));
  }
  ASSERT_TRUE(extract(tarxz({dir("vesk-browser/"), file("vesk-browser/a", "a")})));
  // Neither hidden sibling remains, and "half" has not leaked into the new tree.
  EXPECT_EQ(scratchListing(), (std::vector<std::string>{"dest/", "dest/a"}));
}

// A dot, the last path part, a dot and the suffix, in the same directory. A trailing slash is
// ignored. The leftover test spells out these names by hand, so a change here must be made there
// as well.
TEST(StagingPath, IsAHiddenSibling) {
  EXPECT_EQ(StagingPath("/d/vesk-browser", "new"), "/d/.vesk-browser.new");
  EXPECT_EQ(StagingPath("/d/vesk-browser/", "old"), "/d/.vesk-browser.old");
  EXPECT_EQ(StagingPath("tree", "new"), ".tree.new");
}

// For a name with a leading slash, the empty part before it counts as the container. "/" is thus
// the destination itself and "/etc/x" becomes etc/x below it, not the system's /etc.
TEST_F(ExtractTest, AbsoluteAndDoubledSlashNamesStayInside) {
  Status s = extract(tarxz({dir("/"), dir("/etc/"), file("/etc/x", "a"), dir("vesk-browser/"), file("vesk-browser//y", "b")}));
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(scratchListing(), (std::vector<std::string>{"dest/", "dest/etc/", "dest/etc/x", "dest/y"}));
}

TEST_F(ExtractTest, SparseFilesKeepTheirHolesAndLength) {
  // GNU tar stores holes as a map; the data must land at its offsets and a
  // trailing hole must still count towards the length.
  const std::string src = scratch_ + "/src/vesk-browser";
  ASSERT_TRUE(MkdirAll(src, 0755));
  std::string want(3 << 20, '\0');
  want.replace(1 << 20, 5, "hello");
  ASSERT_TRUE(WriteFileAtomic(src + "/sparse", "", 0644));
  {
    int fd = ::open((src + "/sparse").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Writing at 1 MiB into an empty file leaves a hole before the data; the ftruncate adds
    // another after it, up to 3 MiB.
    ASSERT_EQ(::pwrite(fd, "hello", 5, 1 << 20), 5);
    ASSERT_EQ(::ftruncate(fd, 3 << 20), 0);
    ::close(fd);
  }
  // Needs GNU tar and xz on the machine running the test. The scratch path holds no characters
  // special to the shell, so it goes unquoted.
  std::string tar = "tar -C " + scratch_ + "/src --sparse --format=gnu -cJf " + scratch_ + "/s.tar.xz vesk-browser";
  ASSERT_EQ(std::system(tar.c_str()), 0);
  auto archive = ReadFile(scratch_ + "/s.tar.xz");
  ASSERT_TRUE(archive);
  fs::remove_all(scratch_ + "/src");
  Status s = extract(*archive);
  ASSERT_TRUE(s) << s.error().What();
  auto got = ReadFile(dest_ + "/sparse");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), want.size());
  EXPECT_TRUE(*got == want);
}

// No entry creates nodir/, and a file entry does not create its parent by itself.
TEST_F(ExtractTest, MissingParentIsAnError) {
  Status s = extract(tarxz({dir("vesk-browser/"), file("vesk-browser/nodir/x", "a")}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Errno(), ENOENT);
}

TEST_F(ExtractTest, BrokenArchives) {
  const std::string good = tarxz({dir("vesk-browser/"), file("vesk-browser/a", std::string(200000, 'a')),
                                  file("vesk-browser/b", "b")});
  // Shows that the undamaged archive unpacks, so the failures below come from the damage.
  ASSERT_TRUE(extract(good));
  struct Case {
    const char* name;
    std::string archive;
  } cases[] = {
      {"empty", ""},
      {"not xz", "just some bytes that are not an archive"},
      {"truncated by half", good.substr(0, good.size() / 2)},
      {"truncated by one", good.substr(0, good.size() - 1)},
      {"trailing garbage", good + "garbage"},
  };
  // Losing the last byte harms just the XZ footer, after all the tar data. Refusing that, or
  // trailing garbage, means reading to the end of the input before accepting the tree.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = extract(c.archive);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().What(), ::testing::AnyOf(::testing::StartsWith("xz: "), ::testing::StartsWith("tar: ")));
  }
  // Every check of the XZ container (header, block, index and footer CRCs)
  // catches a flipped bit anywhere in the stream.
  for (std::size_t i = 0; i < good.size(); i += good.size() / 97 + 1) {
    std::string bad = good;
    bad[i] ^= static_cast<char>(1 << (i % 8));
    EXPECT_FALSE(extract(bad)) << "byte " << i;
  }
}

TEST_F(ExtractTest, CancelBeforeTheFirstEntry) {
  const std::string archive = tarxz({dir("vesk-browser/"), file("vesk-browser/a", "a")});
  Chan<std::any> closed(1);
  closed.Close();
  Chan<std::any> filled(1);
  ASSERT_TRUE(filled.TrySend(std::any(true)));
  // A closed channel and one holding a value both count as a cancel request.
  for (const Chan<std::any>* cancel : {&closed, &filled}) {
    Status s = ExtractBundle(dest_, std::as_bytes(std::span(archive)), *cancel);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrExtractionCanceled));
    EXPECT_EQ(s.error().What(), "tar extraction canceled");
    EXPECT_TRUE(scratchListing().empty());
  }
  // Polling does not take the cancel value away from the task.
  EXPECT_EQ(filled.Size(), 1u);
}

TEST_F(ExtractTest, OverlongAndOverdeepNamesAreRefused) {
  std::string deep = "vesk-browser/";
  // This name is both too long (100,013 bytes) and too deep; the length is what gets reported.
  for (int i = 0; i < 50000; ++i) deep += "a/";
  std::string tooDeep = "vesk-browser/";
  for (int i = 0; i < 200; ++i) tooDeep += "d/";
  // Between the tar reader's limit on one extended attribute (10^6 bytes)
  // and its limit on the whole extended header (2^20) the long name would
  // silently give way to the short one; past both the header is refused.
  auto longName = [](std::size_t size) {
    // Parts of 200 bytes stay below the usual 255-byte limit on a file name. The result slightly
    // exceeds the size asked for: 1020000 gives 1,020,089 bytes, still between the two limits.
    std::string n = "vesk-browser/";
    while (n.size() < size) n += std::string(200, 'h') + "/";
    return n + "x";
  };
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string wantErr;
  } cases[] = {
      {"50,000 levels", {dir("vesk-browser/"), dir(deep)}, "path too long"},
      {"200 short levels", {dir("vesk-browser/"), dir(tooDeep)}, "path too deep"},
      {"pax name near a mebibyte", {dir("vesk-browser/"), file(longName(1020000), "x")}, "tar: "},
      {"pax name over a mebibyte", {dir("vesk-browser/"), file(longName((1 << 20) + 100), "x")}, "tar: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = extract(tarxz(c.entries));
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().What(), HasSubstr(c.wantErr));
    // The error names the entry without repeating all of it.
    EXPECT_LT(s.error().What().size(), 400u);
    EXPECT_EQ(scratchListing(), std::vector<std::string>{});
  }
  // Within the bounds a long, deep name is honoured in full.
  std::string fine = "vesk-browser/";
  // One directory entry creates all 100 levels, unlike a file entry, whose parent must exist. The
  // file's full name has 413 bytes, as many as tooDeep, so it was depth and not length that
  // refused that one.
  for (int i = 0; i < 100; ++i) fine += "e/";
  Status s = extract(tarxz({dir("vesk-browser/"), dir(fine), file(fine + std::string(200, 'f'), "ok")}));
  ASSERT_TRUE(s) << s.error().What();
  // 13 is the length of "vesk-browser/", which extraction drops.
  auto got = ReadFile(JoinPath(dest_, fine.substr(13) + std::string(200, 'f')));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "ok");
}

// The bound applies to the sum of the file data: 10 + 10 MiB fails a limit of 16 MiB although each
// file fits, while 8 + 8 MiB passes, so tar headers do not count.
TEST_F(ExtractTest, UnpackedSizeIsBounded) {
  const std::string zeros(24 << 20, '\0');
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::uint64_t limit;
    bool ok;
  } cases[] = {
      {"one entry over", {dir("vesk-browser/"), file("vesk-browser/zeros", zeros)}, 16 << 20, false},
      {"the sum over",
       {dir("vesk-browser/"), file("vesk-browser/a", zeros.substr(0, 10 << 20)),
        file("vesk-browser/b", zeros.substr(0, 10 << 20))},
       16 << 20,
       false},
      {"exactly at the bound",
       {dir("vesk-browser/"), file("vesk-browser/a", zeros.substr(0, 8 << 20)),
        file("vesk-browser/b", zeros.substr(0, 8 << 20))},
       16 << 20,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = ExtractBundle(dest_, AsBytes(tarxz(c.entries)), never_, c.limit);
    // An accepted tree stays in the scratch directory, so this case must come last: a refused case
    // after it would not find the listing empty.
    if (c.ok) {
      ASSERT_TRUE(s) << s.error().What();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().What(), HasSubstr("unpacked size exceeds 16777216 bytes"));
    // Nothing of a refused archive stays behind.
    EXPECT_EQ(scratchListing(), std::vector<std::string>{});
  }
}

// Ready once the named file has some data on disk: a cancel that arrives
// while an entry is being written.
class CancelWhenWritten final : public Selectable {
 public:
  explicit CancelWhenWritten(std::string path) : path_(std::move(path)) {}
  // Size, not mere existence, is tested: a file just created is still empty, and the cancel should
  // fall after its first data.
  bool RecvReady() const override {
    struct stat st;
    return ::stat(path_.c_str(), &st) == 0 && st.st_size > 0;
  }
  // No waiter is kept, so this object works only where readiness is polled; something blocked on
  // it would not be woken.
  void AddWaiter(const std::shared_ptr<detail::Waiter>&) const override {}
  void RemoveWaiter(const std::shared_ptr<detail::Waiter>&) const override {}

 private:
  std::string path_;
};

TEST_F(ExtractTest, CancelWithinAnEntryRemovesThePartialTree) {
  // 64 MiB leaves plenty still to write once the first data of "zeros" becomes visible.
  const std::string archive =
      tarxz({dir("vesk-browser/"), file("vesk-browser/a", "a"), file("vesk-browser/zeros", std::string(64 << 20, '\0'))});
  // The tree is unpacked beside the destination until it is whole.
  CancelWhenWritten cancel(StagingPath(dest_, "new") + "/zeros");
  Status s = ExtractBundle(dest_, AsBytes(archive), cancel);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrExtractionCanceled));
  EXPECT_EQ(scratchListing(), std::vector<std::string>{});
}

// The container is cut off before cleaning, so "x/../a" gives "../a" and not "a". Leading ".."
// parts are kept in the result, which lets extraction recognise and refuse such names.
TEST(BundleEntryPath, DropsTheContainerAndCleans) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"vesk-browser", ""},       {"vesk-browser/", ""},          {"vesk-browser/.", ""},
      {"vesk-browser/a/b", "a/b"}, {"vesk-browser/a/./b/", "a/b"}, {"vesk-browser/a/../b", "b"},
      {"x/a/..", ""},             {"x/../a", "../a"},             {"x/a/../../..", "../.."},
      {"/etc/passwd", "etc/passwd"}, {"x//y", "y"},
  };
  for (const Case& c : cases) EXPECT_EQ(BundleEntryPath(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace cloistra::installer

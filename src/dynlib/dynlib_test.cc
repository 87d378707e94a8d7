/*
 * Exercises cache parsing, kernel version encoding, entry selection, dependency resolution and the
 * linker search on generated input, without reading the host's own cache. makeCache writes cache
 * images, which serve both as valid input and as the base that malformed cases damage. The Files
 * fixture supplies a scratch directory with small ELF files, needed because Cache::FromEntries
 * drops entries whose file it cannot validate. Resolver builds on it with a dependency graph that
 * contains a cycle and two links to one file.
 */
#include "dynlib/dynlib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/fsutil.h"
#include "dynlib/testelf.h"

namespace cloistra::dynlib {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;
using testing::MakeElf;

// Overwrites bytes in place and never grows the string, so at + sizeof(T) must lie within b.
template <class T>
void put(std::string& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// Adds the value's bytes in host order with no padding, which is how the parser's memcpy reads
// them back. T decides the width, so integer literals need it spelled out.
template <class T>
void append(std::string& b, T v) {
  b.append(reinterpret_cast<const char*>(&v), sizeof v);
}

struct Layout {
  bool oldPart = true;
  // Takes effect only when oldPart is set.
  std::uint32_t oldNlibs = 0;
  bool extension = false;  // a 2.33-style extension section after the strings
};

// A cache file holding `entries` in the given layout.
std::string makeCache(const std::vector<cacheEntry>& entries, Layout layout = {}) {
  std::string file;
  if (layout.oldPart) {
    // The length of 12 takes in the literal's terminating NUL, which belongs to the magic.
    file.append("ld.so-1.7.0", 12);
    append<std::uint32_t>(file, layout.oldNlibs);
    // Filler is enough, since the parser uses the count to step over old entries and does not look
    // inside them.
    file.append(12 * layout.oldNlibs, '\x11');
    file.resize((file.size() + 7) & ~std::size_t{7}, '\0');
  }
  std::string part = "glibc-ld.so.cache1.1";
  std::string strings;
  // The entry count alone fixes where the strings begin, so addString can hand out final offsets
  // while the table is still being built. They count from the start of the new part, whatever
  // precedes it.
  std::size_t stringsStart = 48 + 24 * entries.size();
  auto addString = [&](const std::string& s) {
    auto off = static_cast<std::uint32_t>(stringsStart + strings.size());
    strings += s;
    strings.push_back('\0');
    return off;
  };
  std::string table;
  for (const auto& e : entries) {
    append(table, e.flags);
    // Key and value are added in separate statements, which fixes their order in the string table;
    // cases below rely on it.
    append(table, addString(e.key));
    append(table, addString(e.value));
    append(table, e.osVersion);
    append(table, e.hwcap);
  }
  append<std::uint32_t>(part, static_cast<std::uint32_t>(entries.size()));
  append<std::uint32_t>(part, static_cast<std::uint32_t>(strings.size()));
  // Fills the header from 20 + 4 + 4 = 28 up to 48. The word at 32 is thereby zero, which the
  // parser takes as no extension.
  part.append(20, '\0');
  part += table + strings;
  if (layout.extension) {
    part.resize((part.size() + 3) & ~std::size_t{3}, '\0');
    // Can only be set now, because the offset is the part's length after strings and padding.
    put<std::uint32_t>(part, 32, static_cast<std::uint32_t>(part.size()));
    // The parser uses just the section's offset, so its content has no influence. The explicit
    // length is needed as the literal contains NUL bytes.
    part.append("\x74\x21\xa4\xea\x01\0\0\0extension-data", 22);
  }
  return file + part;
}

Result<std::vector<cacheEntry>> parse(const std::string& bytes) {
  return ParseCacheFile(std::as_bytes(std::span(bytes)));
}

// The second entry lacks the 0x0300 flag bits, so FromEntries would skip it; ParseCacheFile has to
// return it all the same. The strings take 2 * (10 + 32) = 84 bytes, which makes the new part 48 +
// 48 + 84 = 180 bytes long.
const std::vector<cacheEntry> kTwo = {
    {"libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6", 0x0303, 0x00030200, 0},
    {"libm.so.6", "/lib/x86_64-linux-gnu/libm.so.6", 0x0003, 0, 7},
};

TEST(CacheFile, ParsesEveryLayoutTheLinkerReads) {
  // The old part takes 16 + 12 * n bytes, rounded up to a multiple of 8. One entry gives 28 and
  // pads to 32, two give 40, three give 52 and pad to 56, and eight give 112 with no padding.
  const std::pair<const char*, Layout> layouts[] = {
      {"CombinedNoOldEntries", {true, 0, false}},
      {"CombinedOneOldEntryPadsTo32", {true, 1, false}},
      {"CombinedTwoOldEntriesPadTo40", {true, 2, false}},
      {"CombinedEightOldEntriesNeedNoPad", {true, 8, false}},
      {"NewOnly", {false, 0, false}},
      {"NewOnlyWithExtension", {false, 0, true}},
      {"CombinedWithExtension", {true, 3, true}},
  };
  for (const auto& [name, layout] : layouts) {
    SCOPED_TRACE(name);
    auto got = parse(makeCache(kTwo, layout));
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, kTwo);
  }
}

TEST(CacheFile, OffsetOnAZeroByteIsTheEmptyString) {
  // With one entry the strings start at 48 + 24 = 72, so "k" is at 72 and its terminator at 73.
  // The value's offset field is 8 bytes into the entry.
  std::string file = makeCache({{"k", "v", 0x0303, 0, 0}}, {false, 0, false});
  // Point the value at the key's terminator.
  put<std::uint32_t>(file, 48 + 8, 48 + 24 + 1);
  auto got = parse(file);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ((*got)[0].value, "");
}

TEST(CacheFile, RefusesMalformedFiles) {
  // nlibs and entryBytes are independent, so the header can promise more entry data than follows
  // it.
  auto oldOnly = [](std::uint32_t nlibs, std::size_t entryBytes) {
    std::string f("ld.so-1.7.0", 12);
    append(f, nlibs);
    return f + std::string(entryBytes, '\0');
  };
  const std::string good = makeCache(kTwo);
  // `good` with the 32-bit word at `at` set to `v`.
  auto with32 = [&](std::size_t at, std::uint64_t v) {
    // Works on a copy, so each case differs from the good file in just one word.
    std::string f = good;
    put(f, at, static_cast<std::uint32_t>(v));
    return f;
  };
  const std::size_t kNew = 16;  // where the new part starts with no old entries
  // That gives 64 for the entries and 112 for the strings, as offsets in the whole file. Offsets
  // stored in the entries are 16 lower, because they count from the new part.
  const std::size_t kEntries = kNew + 48, kStrings = kEntries + 2 * 24;
  const std::size_t kPartSize = good.size() - kNew;
  // Many cases sit right at a limit. One old entry ends at 28 and pads to 32: 31 bytes fail as
  // padding, while 32 leave an empty new part with no magic. The string length is 84, so 83 and 85
  // are both refused. Offset 181 lies outside the 180-byte part, whereas 180 is just its end and
  // fails as unterminated. An extension at 184 leaves four unexplained bytes, one more than
  // alignment can account for. The final case overwrites the last terminator, which belongs to the
  // string at 148.
  const std::pair<std::string, const char*> cases[] = {
      {"", "dynlib: ld.so.cache has invalid old_magic"},
      {std::string("ld.so-1.7", 9), "dynlib: ld.so.cache has invalid old_magic"},
      {std::string("ld.so-1.7.0X") + std::string(40, '\0'), "dynlib: ld.so.cache has invalid old_magic"},
      {"glibc-ld.so.cache1", "dynlib: ld.so.cache has invalid old_magic"},
      {std::string("ld.so-1.7.0\0\1\0", 14), "dynlib: ld.so.cache truncated (nlibs)"},
      {oldOnly(2, 23), "dynlib: ld.so.cache truncated (libs[])"},
      {oldOnly(0xffffffff, 64), "dynlib: ld.so.cache truncated (libs[])"},
      {oldOnly(1, 12 + 3), "dynlib: ld.so.cache truncated (pad)"},
      {oldOnly(1, 12 + 4), "dynlib: ld.so.cache has invalid new_magic"},
      {oldOnly(0, 0) + "glibc-ld.so.cache1.0", "dynlib: ld.so.cache has invalid new_magic"},
      {good.substr(0, kNew + 47), "dynlib: ld.so.cache truncated (new header)"},
      {good.substr(kNew, 30), "dynlib: ld.so.cache truncated (new header)"},
      {good.substr(0, kEntries + 24 + 5), "dynlib: ld.so.cache truncated (entries)"},
      {with32(kNew + 20, 0xffffffff), "dynlib: ld.so.cache truncated (entries)"},
      {with32(kNew + 24, good.size() - kStrings - 1), "dynlib: lenStrings appears invalid"},
      {with32(kNew + 24, good.size() - kStrings + 1), "dynlib: lenStrings appears invalid"},
      {with32(kNew + 32, 0x7fffffff), "dynlib: ld.so.cache extension offset out of bounds"},
      {with32(kNew + 32, 50), "dynlib: ld.so.cache extension offset out of bounds"},
      // An extension far beyond the strings leaves bytes no field accounts for.
      {with32(kNew + 32, kPartSize + 4) + std::string(8, '\0'), "dynlib: lenStrings appears invalid"},
      {with32(kEntries + 24 + 4, kPartSize + 1), "dynlib: failed to query key: dynlib: string table index out of bounds"},
      {with32(kEntries + 8, 0xffffffff), "dynlib: failed to query value: dynlib: string table index out of bounds"},
      {with32(kEntries + 4, kPartSize), "dynlib: failed to query key: dynlib: string at 180 is not terminated"},
      {good.substr(0, good.size() - 1) + "X", "dynlib: failed to query value: dynlib: string at 148 is not terminated"},
  };
  for (const auto& [file, error] : cases) {
    auto got = parse(file);
    ASSERT_FALSE(got) << error;
    // Comparing the whole message also pins down which check fired and how often a prefix was
    // added.
    EXPECT_EQ(got.error().What(), error);
  }
}

TEST(OsVersion, FromReleaseTexts) {
  // An empty part counts as zero, as in "4..1", and a text that does not begin with a digit or dot
  // gives 0. Parts wrap modulo 256: 300 becomes 0x2C, and 3456789 = 256 * 13503 + 21 becomes 0x15.
  // A fourth part is ignored.
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"4.9.0-3-amd64", 0x00040900}, {"4.9", 0x00040900},        {"4.10.0", 0x00040A00},
      {"6.18.44-fc", 0x0006122C},    {"6", 0x00060000},          {"", 0},
      {"generic-4.9", 0},            {"4..1", 0x00040001},       {"4.9.0.7", 0x00040900},
      {"300.1.2", 0x002C0102},       {"4.9.", 0x00040900},       {"1.2.3456789", 0x00010215},
  };
  for (const auto& [release, want] : cases) EXPECT_EQ(OsVersionFromRelease(release), want) << release;
}

// A scratch directory of generated ELF files.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/dynlib-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return JoinPath(dir_, name); }

  std::string elf(const std::string& name, const std::vector<std::string>& needed, unsigned char cls = ELFCLASS64) {
    auto p = path(name);
    // Lets callers use names such as "bin/prog" without preparing the directory.
    fs::create_directories(fs::path(p).parent_path());
    EXPECT_TRUE(WriteFileAtomic(p, MakeElf(needed, cls).bytes, 0644));
    return p;
  }

  // The target is stored as given, so a relative one is resolved from the link's own directory.
  // Unlike elf, this creates no parent directories.
  std::string link(const std::string& name, const std::string& target) {
    auto p = path(name);
    fs::create_symlink(target, p);
    return p;
  }

  std::string dir_;
};

using CacheEntries = Files;

TEST_F(CacheEntries, KeepsOnlyUsableEntries) {
  std::string lib64 = elf("lib64.so", {}), lib32 = elf("lib32.so", {}, ELFCLASS32);
  EXPECT_TRUE(WriteFileAtomic(path("text.so"), "not a library at all, just text", 0644));
  struct Case {
    const char* name;
    cacheEntry entry;
    std::uint32_t kernel;
    bool kept;
  };
  // Each rejected case fails for one reason. 0x0301 has the x86-64 bits but only half of 0x0003,
  // and extra flag bits do no harm. An entry needing exactly the running version is kept. The last
  // case holds only for an unsigned comparison, since 0x80000000 would be negative as a signed
  // number.
  const Case cases[] = {
      {"Usable", {"a", lib64, 0x0303, 0, 0}, 0x00040900, true},
      {"MoreFlagBits", {"a", lib64, 0x0303 | 0x0800, 0, 0}, 0x00040900, true},
      {"NotX8664", {"a", lib64, 0x0003, 0, 0}, 0x00040900, false},
      {"NotLibc6", {"a", lib64, 0x0301, 0, 0}, 0x00040900, false},
      {"Class32File", {"a", lib32, 0x0303, 0, 0}, 0x00040900, false},
      {"MissingFile", {"a", path("gone.so"), 0x0303, 0, 0}, 0x00040900, false},
      {"TextFile", {"a", path("text.so"), 0x0303, 0, 0}, 0x00040900, false},
      {"TooNewFor4_9", {"a", lib64, 0x0303, 0x00040A00, 0}, 0x00040900, false},
      {"NewEnoughFor4_10", {"a", lib64, 0x0303, 0x00040A00, 0}, 0x00040A00, true},
      {"TooNewForWrappedTop", {"a", lib64, 0x0303, 0x80000000, 0}, 0x7fffffff, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = Cache::FromEntries({c.entry}, c.kernel);
    EXPECT_EQ(cache.GetLibraryPath("a"), c.kept ? c.entry.value : "");
    EXPECT_EQ(cache.Keys().size(), c.kept ? 1u : 0u);
  }
}

TEST_F(CacheEntries, PrefersHigherHwcapOrOsVersionAndKeepsFileOrderOtherwise) {
  std::vector<std::string> p;
  for (int i = 0; i < 5; ++i) p.push_back(elf(fmt::format("l{}.so", i), {}));
  // "other" stands between the two "hw" entries to show that Keys follows first appearances. All
  // entries fit kernel 6.0, so only the ordering rules decide.
  auto cache = Cache::FromEntries(
      {
          {"hw", p[0], 0x0303, 0, 0},
          {"other", p[4], 0x0303, 0, 0},
          {"hw", p[1], 0x0303, 0, 1},
          {"os", p[0], 0x0303, 0x00020000, 0},
          {"os", p[1], 0x0303, 0x00030000, 0},
          {"same", p[2], 0x0303, 0, 0},
          {"same", p[3], 0x0303, 0, 0},
          {"same", p[1], 0x0303, 0, 0},
      },
      0x00060000);
  EXPECT_EQ(cache.GetLibraryPath("hw"), p[1]);
  EXPECT_EQ(cache.GetLibraryPath("os"), p[1]);
  std::vector<std::string> same;
  for (const auto& e : cache.Entries("same")) same.push_back(e.value);
  // Neither field differs among these three, so they stay in file order, although p[1] was created
  // before the others.
  EXPECT_EQ(same, (std::vector<std::string>{p[2], p[3], p[1]}));
  EXPECT_EQ(cache.Keys(), (std::vector<std::string>{"hw", "other", "os", "same"}));
  EXPECT_EQ(cache.GetLibraryPath("absent"), "");
  EXPECT_TRUE(cache.Entries("absent").empty());
}

TEST_F(CacheEntries, LoadsAFileFromDisk) {
  std::string lib = elf("libq.so.1", {});
  EXPECT_TRUE(WriteFileAtomic(path("ld.so.cache"), makeCache({{"libq.so.1", lib, 0x0303, 0, 0}}), 0644));
  auto cache = LoadCacheFile(path("ld.so.cache"), 0x00060000);
  ASSERT_TRUE(cache) << cache.error().What();
  EXPECT_EQ(cache->GetLibraryPath("libq.so.1"), lib);
  auto missing = LoadCacheFile(path("none"), 0x00060000);
  ASSERT_FALSE(missing);
  // The errno of the failed read has to survive the trip through LoadCacheFile.
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

class Resolver : public Files {
 protected:
  void SetUp() override {
    // Must run first, as it creates the directory that the calls below write to.
    Files::SetUp();
    // prog -> liba.so.1 -> libb.so.2 -> libc.so.9 -> liba.so.1 (a cycle);
    // libb.so.2 and libalias.so both lead to libb-2.0.so.
    prog_ = elf("bin/prog", {"liba.so.1", "libb.so.2"});
    elf("lib/liba.so.1", {"libb.so.2", "libc.so.9"});
    elf("lib/libb-2.0.so", {"libc.so.9"});
    elf("lib/libc.so.9", {"liba.so.1"});
    // These links need lib/ to exist, which the elf calls above have seen to. One target is
    // relative and the other absolute.
    link("lib/libb.so.2", "libb-2.0.so");
    link("lib/libalias.so", path("lib/libb-2.0.so"));
    elf("lib/libextra.so.1", {"libdeep.so"});
    elf("lib/libdeep.so", {});
    std::vector<cacheEntry> entries;
    for (const char* n : {"liba.so.1", "libb.so.2", "libc.so.9", "libalias.so", "libextra.so.1", "libdeep.so"})
      entries.push_back({n, path(std::string("lib/") + n), 0x0303, 0, 0});
    // Built last, because FromEntries opens each listed file and would drop those not yet written.
    // The cache keeps the link paths, not the files they lead to.
    cache_ = Cache::FromEntries(entries, 0x00060000);
  }

  std::string prog_;
  Cache cache_;
};

TEST_F(Resolver, FindsTheClosureByRealPath) {
  auto got = cache_.ResolveLibraries({prog_}, {}, "");
  ASSERT_TRUE(got) << got.error().What();
  // The program itself is not part of the result. libb.so.2 appears under the file its link leads
  // to, and liba.so.1 just once although libc.so.9 needs it again.
  EXPECT_EQ(*got, (LibraryMap{{path("lib/liba.so.1"), {"liba.so.1"}},
                              {path("lib/libb-2.0.so"), {"libb.so.2"}},
                              {path("lib/libc.so.9"), {"libc.so.9"}}}));
}

TEST_F(Resolver, NamesOfOneFileShareItsEntry) {
  std::string other = elf("bin/other", {"libalias.so"});
  auto got = cache_.ResolveLibraries({prog_, other}, {}, "");
  ASSERT_TRUE(got) << got.error().What();
  // The order is left open because the names come out of an unordered map.
  EXPECT_THAT((*got)[path("lib/libb-2.0.so")], UnorderedElementsAre("libb.so.2", "libalias.so"));
  EXPECT_EQ(got->size(), 3u);
}

TEST_F(Resolver, ExtraLibsJoinTheClosure) {
  auto got = cache_.ResolveLibraries({prog_}, {"libextra.so.1"}, "");
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ((*got)[path("lib/libextra.so.1")], std::vector<std::string>{"libextra.so.1"});
  EXPECT_EQ((*got)[path("lib/libdeep.so")], std::vector<std::string>{"libdeep.so"});
  // The three libraries of the plain closure, plus libextra.so.1 and the libdeep.so it needs.
  EXPECT_EQ(got->size(), 5u);
}

TEST_F(Resolver, SearchPathWinsAndIsLeftOutButExamined) {
  // The private liba.so.1 needs only libdeep.so.
  elf("private/liba.so.1", {"libdeep.so"});
  // The first directory does not exist, so the search must go on to the second.
  auto got = cache_.ResolveLibraries({prog_}, {}, path("empty") + ":" + path("private"));
  ASSERT_TRUE(got) << got.error().What();
  // libdeep.so can only be here because the private liba.so.1 was read. The cached liba.so.1 stays
  // out even when libc.so.9 asks for it, since the name is already settled.
  EXPECT_EQ(*got, (LibraryMap{{path("lib/libb-2.0.so"), {"libb.so.2"}},
                              {path("lib/libc.so.9"), {"libc.so.9"}},
                              {path("lib/libdeep.so"), {"libdeep.so"}}}));
}

TEST_F(Resolver, StopsAtTheFirstFailure) {
  const Error refused("refused");
  std::vector<std::string> seen;
  auto filter = [&](const std::string& p) -> Status {
    seen.push_back(p);
    if (p == path("lib/libc.so.9")) return Fail(refused);
    return {};
  };
  auto got = cache_.ResolveLibraries({prog_}, {}, "", filter);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(refused));
  // The filter sees a file before it is read, so the refused path is recorded too. libc.so.9 comes
  // in the third wave, after prog and the libraries it names directly.
  EXPECT_THAT(seen, ::testing::IsSupersetOf({prog_, path("lib/liba.so.1"), path("lib/libc.so.9")}));

  auto unknown = cache_.ResolveLibraries({elf("bin/u", {"libnope.so"})}, {}, "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().What(), "dynlib: Failed to find library: libnope.so");

  EXPECT_TRUE(WriteFileAtomic(path("bin/text"), "#!/bin/sh\n", 0755));
  auto notElf = cache_.ResolveLibraries({path("bin/text")}, {}, "");
  ASSERT_FALSE(notElf);
  EXPECT_EQ(notElf.error().What(), path("bin/text") + ": not an ELF file");

  // A library removed after the cache was read.
  fs::remove(path("lib/libb-2.0.so"));
  // cache_ still lists libb.so.2, whose link now dangles, so opening it fails with ENOENT.
  auto broken = cache_.ResolveLibraries({prog_}, {}, "");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Errno(), ENOENT);
}

using LdSoSearch = Files;

TEST_F(LdSoSearch, TakesTheFirstConventionalDirectoryThatHasIt) {
  std::string real = elf("real/ld-2.99.so", {});
  link("real/ld-linux-x86-64.so.2", "ld-2.99.so");
  // Kernel version 0 is sufficient, because the entry itself requires version 0.
  auto cache = Cache::FromEntries({{"ld-linux-x86-64.so.2", path("real/ld-linux-x86-64.so.2"), 0x0303, 0, 0}}, 0);
  fs::create_directories(path("lib64"));
  // A different file from real, so the realPath check below shows that the file is taken from the
  // cache and not from the directory that matched.
  elf("lib/ld-linux-x86-64.so.2", {});
  const std::vector<std::string> dirs{path("lib64"), path("lib")};

  auto onlyLib = FindLdSoIn(cache, dirs);
  ASSERT_TRUE(onlyLib) << onlyLib.error().What();
  EXPECT_EQ(onlyLib->path, path("lib/ld-linux-x86-64.so.2"));
  EXPECT_EQ(onlyLib->realPath, real);

  link("lib64/ld-linux-x86-64.so.2", real);
  auto both = FindLdSoIn(cache, dirs);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->path, path("lib64/ld-linux-x86-64.so.2"));

  // Both directories still hold the linker here; the missing cache entry alone causes the failure.
  auto notCached = FindLdSoIn(Cache::FromEntries({}, 0), dirs);
  ASSERT_FALSE(notCached);
  EXPECT_TRUE(notCached.error().Is(ErrLdSoNotFound));
  EXPECT_EQ(notCached.error().What(), "file does not exist");
  auto nowhere = FindLdSoIn(cache, std::vector<std::string>{path("none")});
  EXPECT_TRUE(!nowhere && nowhere.error().Is(ErrLdSoNotFound));
}

using LibraryClass = Files;

TEST_F(LibraryClass, AcceptsOnly64BitElf) {
  // The needed library "x" does not exist, which is fine as only the file's own header is
  // examined.
  EXPECT_TRUE(ValidateLibraryClass(elf("a64.so", {"x"})));
  std::string a32 = elf("a32.so", {"x"}, ELFCLASS32);
  auto r32 = ValidateLibraryClass(a32);
  ASSERT_FALSE(r32);
  EXPECT_EQ(r32.error().What(), "unsupported class: " + a32 + ": ELFCLASS32");
  EXPECT_TRUE(WriteFileAtomic(path("text"), "text", 0644));
  auto text = ValidateLibraryClass(path("text"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().What(), path("text") + ": not an ELF file");
  auto missing = ValidateLibraryClass(path("missing"));
  ASSERT_FALSE(missing);
  // A file that cannot be opened keeps its errno, so callers can tell it from one with the wrong
  // format.
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

}  // namespace
}  // namespace cloistra::dynlib

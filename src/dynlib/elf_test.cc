/*
 * Tests the ELF reader against images built in memory by MakeElf and against one installed
 * program. Valid images of both classes must give back their names, and damaged ones must fail
 * with an exact message, so rewording an error in the reader means changing the table here too.
 * The damage is done through the offsets that ElfImage carries.
 */
#include "dynlib/elf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "dynlib/testelf.h"

namespace cloistra::dynlib {
namespace {

using testing::ElfImage;
using testing::MakeElf;

// T sets how many bytes are overwritten, so it must have the width of the field; callers passing a
// literal name it explicitly. The image must already reach past at + sizeof v.
template <class T>
void put(std::string& b, std::size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}

// The source only borrows `bytes`, but the names returned are strings of their own and outlive it.
Result<std::vector<std::string>> neededOf(const std::string& bytes) {
  SpanSource src(std::as_bytes(std::span(bytes)));
  return ReadNeeded(src);
}

TEST(ElfReader, ReadsNeededInDynamicOrderForBothClasses) {
  // The names stand in reverse alphabetical order, so a reader that sorted them would fail.
  std::vector<std::string> names{"libz.so.1", "libc.so.6", "ld-linux-x86-64.so.2"};
  for (unsigned char cls : {ELFCLASS64, ELFCLASS32}) {
    auto img = MakeElf(names, cls);
    auto got = neededOf(img.bytes);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, names);
    SpanSource src(std::as_bytes(std::span(img.bytes)));
    EXPECT_EQ(ReadElfHeader(src)->elfClass, cls);
  }
}

TEST(ElfReader, StaticAndNeedlessFilesNeedNothing) {
  // The first and last images have no PT_DYNAMIC segment. The middle one has a dynamic section
  // without DT_NEEDED, so the reader gets as far as scanning it.
  for (const auto& img : {MakeElf({}, ELFCLASS64, false), MakeElf({}), MakeElf({}, ELFCLASS32, false)}) {
    auto got = neededOf(img.bytes);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_TRUE(got->empty());
  }
}

// Covers FileSource with a real file. It expects /bin/ls to be linked dynamically against glibc,
// whose library is named libc.so.6.
TEST(ElfReader, ReadsTheSystemsOwnPrograms) {
  auto src = FileSource::Open("/bin/ls");
  ASSERT_TRUE(src) << src.error().What();
  auto got = ReadNeeded(*src);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_THAT(*got, ::testing::Contains("libc.so.6"));
}

// Each case breaks one thing in a valid 64-bit image with two names.
struct Broken {
  const char* name;
  std::function<void(ElfImage&)> breakIt;
  const char* error;
};

TEST(ElfReader, RefusesMalformedFiles) {
  using P = Elf64_Phdr;
  using D = Elf64_Dyn;
  // In the test images the dynamic section holds: NEEDED, NEEDED, STRTAB, STRSZ, NULL.
  auto dynVal = [](ElfImage& i, int entry, std::uint64_t v) {
    // The value follows the 8-byte tag in a 16-byte entry: entry 2, DT_STRTAB, is written at
    // dynamic + 32 + 8.
    put(i.bytes, i.dynamic + entry * sizeof(D) + offsetof(D, d_un), v);
  };
  // Several cases aim at one particular check. An empty file cannot even yield the magic, so it
  // counts as truncated and not as a foreign format. A cut to 40 bytes leaves the 16
  // identification bytes whole but not the 64-byte header. The string table address 0x10 lies
  // below the segment's base of 0x400000.
  const Broken cases[] = {
      {"Empty", [](ElfImage& i) { i.bytes.clear(); }, "truncated ELF file"},
      {"BadMagic", [](ElfImage& i) { i.bytes[1] = 'X'; }, "not an ELF file"},
      {"ClassNone", [](ElfImage& i) { i.bytes[EI_CLASS] = ELFCLASSNONE; }, "unknown ELF class 0"},
      {"ClassThree", [](ElfImage& i) { i.bytes[EI_CLASS] = 3; }, "unknown ELF class 3"},
      {"BigEndian", [](ElfImage& i) { i.bytes[EI_DATA] = ELFDATA2MSB; }, "big-endian ELF files are not supported"},
      {"DataNone", [](ElfImage& i) { i.bytes[EI_DATA] = 0; }, "unknown ELF data encoding 0"},
      {"IdentVersion", [](ElfImage& i) { i.bytes[EI_VERSION] = 2; }, "unknown ELF version 2"},
      {"HeaderVersion", [](ElfImage& i) { put<std::uint32_t>(i.bytes, offsetof(Elf64_Ehdr, e_version), 0); },
       "unknown ELF version 0"},
      {"HeaderCut", [](ElfImage& i) { i.bytes.resize(40); }, "truncated ELF file"},
      {"PhentSize", [](ElfImage& i) { put<std::uint16_t>(i.bytes, offsetof(Elf64_Ehdr, e_phentsize), 32); },
       "invalid ELF program header size 32"},
      {"PhnumXnum", [](ElfImage& i) { put<std::uint16_t>(i.bytes, offsetof(Elf64_Ehdr, e_phnum), PN_XNUM); },
       "too many ELF program headers"},
      {"PhoffPastEnd", [](ElfImage& i) { put<std::uint64_t>(i.bytes, offsetof(Elf64_Ehdr, e_phoff), ~0ull - 8); },
       "truncated ELF file"},
      {"DynamicPastEnd",
       [](ElfImage& i) { put<std::uint64_t>(i.bytes, i.dynPhdr + offsetof(P, p_filesz), 1ull << 40); },
       "truncated ELF file"},
      {"DynamicOffsetWraps",
       [](ElfImage& i) { put<std::uint64_t>(i.bytes, i.dynPhdr + offsetof(P, p_offset), ~0ull); },
       "truncated ELF file"},
      {"NoStrtab", [&](ElfImage& i) { put<std::int64_t>(i.bytes, i.dynamic + 2 * sizeof(D), DT_DEBUG); },
       "ELF dynamic section without its string table"},
      {"StrtabUnmapped", [&](ElfImage& i) { dynVal(i, 2, 0x10); }, "ELF string table is outside every loaded segment"},
      {"StrtabAtWrappingAddress", [&](ElfImage& i) { dynVal(i, 2, ~0ull); },
       "ELF string table is outside every loaded segment"},
      {"StrszPastSegment", [&](ElfImage& i) { dynVal(i, 3, 1ull << 32); }, "ELF string table runs past its segment"},
      {"LoadPastEnd",
       [&](ElfImage& i) {
         // Both sizes must grow: the segment has to contain the enlarged table, so that the lookup
         // succeeds and the source's own bounds refuse the read. Enlarging the table alone would
         // end in the error of StrszPastSegment.
         put<std::uint64_t>(i.bytes, i.loadPhdr + offsetof(P, p_filesz), 1ull << 40);
         dynVal(i, 3, 1ull << 39);
       },
       "truncated ELF file"},
      {"NameOutOfBounds", [&](ElfImage& i) { dynVal(i, 0, 4096); }, "ELF DT_NEEDED name out of bounds"},
      {"NameUnterminated",
       [&](ElfImage& i) {
         // Cut the table just before the last name's terminator.
         dynVal(i, 3, std::string_view("\0liba.so\0libbb.so", 17).size());
       },
       "ELF DT_NEEDED name is not terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new image for each case keeps the damage from adding up. Two names are required, as the
    // entry numbers 2 and 3 used above depend on it; they sit at offsets 1 and 9 of an 18-byte
    // table.
    auto img = MakeElf({"liba.so", "libbb.so"});
    c.breakIt(img);
    auto got = neededOf(img.bytes);
    // ASSERT leaves the whole test at the first image wrongly accepted, whereas a wrong message
    // below still lets the other cases run.
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.error);
  }
}

TEST(ElfReader, ClassNames) {
  EXPECT_EQ(ElfClassName(ELFCLASS32), "ELFCLASS32");
  EXPECT_EQ(ElfClassName(ELFCLASS64), "ELFCLASS64");
  // 7 is no known class, so the number itself comes back.
  EXPECT_EQ(ElfClassName(7), "7");
}

}  // namespace
}  // namespace cloistra::dynlib

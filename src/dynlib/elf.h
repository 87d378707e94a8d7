// A reader of the few ELF facts the library resolver needs: the file class
// and the DT_NEEDED list. Malformed input of any kind is an error; nothing
// is read outside the bytes the source provides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace cloistra::dynlib {

// Random access to the bytes of one file. Read returns exactly `length`
// bytes at `offset`, valid until the next Read, or an error when they are
// not all there.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::span<const std::byte>> Read(std::uint64_t offset, std::size_t length) = 0;
};

// A ByteSource over bytes held in memory.
class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  Result<std::span<const std::byte>> Read(std::uint64_t offset, std::size_t length) override;

 private:
  std::span<const std::byte> bytes_;
};

// A ByteSource over an open file, read with pread so that only the parts
// looked at are read (a browser's main library is over 100 MB).
class FileSource final : public ByteSource {
 public:
  // Opens the regular file `path` read-only; the error names the path.
  static Result<FileSource> Open(const std::string& path);
  FileSource(FileSource&& o) noexcept;
  FileSource& operator=(FileSource&&) = delete;
  ~FileSource() override;
  Result<std::span<const std::byte>> Read(std::uint64_t offset, std::size_t length) override;

 private:
  FileSource(int fd, std::string path, off_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_;
  std::string path_;
  off_t size_;
  std::vector<std::byte> buf_;
};

// The identification and header fields of an ELF file that later steps use.
struct ElfHeader {
  int elfClass = 0;  // ELFCLASS32 or ELFCLASS64
  std::uint16_t type = 0;
  std::uint16_t machine = 0;
  std::uint64_t phoff = 0;
  std::uint16_t phentsize = 0;
  std::uint16_t phnum = 0;
};

// Parses the ELF header at the start of `src`: the magic, a known class, a
// little-endian encoding, the current version and a header of the size the
// class gives.
Result<ElfHeader> ReadElfHeader(ByteSource& src);

// The names of the file's DT_NEEDED entries in the order of its dynamic
// section, found the way the dynamic linker finds them: through the program
// headers, the PT_DYNAMIC segment and DT_STRTAB mapped back to the file by
// the PT_LOAD segments. A file without PT_DYNAMIC (a static program) needs
// nothing.
Result<std::vector<std::string>> ReadNeeded(ByteSource& src);

// The ELF name of a class value ("ELFCLASS32"), or the number as text.
std::string ElfClassName(int elfClass);

}  // namespace cloistra::dynlib

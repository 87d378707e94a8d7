/*
 * Extracts the class and the list of needed libraries from an ELF file, reading through a
 * ByteSource that is backed by memory or by an open file. The identification bytes are checked
 * first, because the class found there selects the 32-bit or 64-bit instantiation of the
 * templates. The list is then reached in steps: program headers, dynamic section, string table.
 * Offsets and lengths come from the file, so the source checks the range of each Read. A span
 * lasts only until the next Read, which is why values are copied out before the next step.
 */
#include "dynlib/elf.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

namespace cloistra::dynlib {

Result<std::span<const std::byte>> SpanSource::Read(std::uint64_t offset, std::size_t length) {
  // The first test keeps the subtraction from wrapping, and offset + length is avoided because it
  // could overflow. With 100 bytes, offset 90 and length 20, 20 > 10 fails.
  if (offset > bytes_.size() || length > bytes_.size() - offset) return Fail(Error("truncated ELF file"));
  return bytes_.subspan(static_cast<std::size_t>(offset), length);
}

Result<FileSource> FileSource::Open(const std::string& path) {
  // O_NONBLOCK: a FIFO in place of a library must not hang the launcher.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(ErrnoError("open " + path));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Error e = S_ISREG(st.st_mode) ? ErrnoError("stat " + path) : Errorf("{}: not a regular file", path);
    ::close(fd);
    return Fail(e);
  }
  // The object now owns fd. The size taken here bounds every later Read, even if the file grows.
  return FileSource(fd, path, st.st_size);
}

FileSource::FileSource(FileSource&& o) noexcept
    : fd_(o.fd_), path_(std::move(o.path_)), size_(o.size_), buf_(std::move(o.buf_)) {
  // Without this the moved-from object's destructor would close the descriptor that now belongs to
  // the new one.
  o.fd_ = -1;
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::span<const std::byte>> FileSource::Read(std::uint64_t offset, std::size_t length) {
  // Bounded by the file's size before any memory is reserved: the offsets
  // and lengths come from the file itself.
  auto size = static_cast<std::uint64_t>(size_);
  if (offset > size || length > size - offset) return Fail(Error("truncated ELF file"));
  // The returned span points into buf_, so this resize is what ends the life of the previous span.
  buf_.resize(length);
  std::size_t done = 0;
  while (done < length) {
    // pread may deliver fewer bytes than asked, so the loop goes on from `done` until all have
    // come.
    ssize_t n = ::pread(fd_, buf_.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path_));
    }
    // End of file before `length` bytes means the file shrank after Open; without this exit the
    // loop would not end.
    if (n == 0) return Fail(Error("truncated ELF file"));
    done += static_cast<std::size_t>(n);
  }
  return std::span<const std::byte>(buf_.data(), length);
}

std::string ElfClassName(int elfClass) {
  switch (elfClass) {
    case ELFCLASSNONE: return "ELFCLASSNONE";
    case ELFCLASS32: return "ELFCLASS32";
    case ELFCLASS64: return "ELFCLASS64";
    default: return std::to_string(elfClass);
  }
}

namespace {

// Copies instead of casting, as a structure may lie at any alignment. There is no bounds check:
// the caller must have made sure of sizeof(T) bytes at `at`.
template <class T>
T load(std::span<const std::byte> b, std::size_t at = 0) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// Gives the structures of both classes the same names so that one template serves both.
struct Elf32 {
  using Ehdr = Elf32_Ehdr;
  using Phdr = Elf32_Phdr;
  using Dyn = Elf32_Dyn;
};
struct Elf64 {
  using Ehdr = Elf64_Ehdr;
  using Phdr = Elf64_Phdr;
  using Dyn = Elf64_Dyn;
};

template <class E>
Result<ElfHeader> readHeader(ByteSource& src) {
  auto b = TRY(src.Read(0, sizeof(typename E::Ehdr)));
  auto eh = load<typename E::Ehdr>(b);
  ElfHeader h;
  h.elfClass = eh.e_ident[EI_CLASS];
  h.type = eh.e_type;
  h.machine = eh.e_machine;
  h.phoff = eh.e_phoff;
  h.phentsize = eh.e_phentsize;
  h.phnum = eh.e_phnum;
  if (eh.e_version != EV_CURRENT) return Fail(Errorf("unknown ELF version {}", eh.e_version));
  // readNeeded steps through the table by sizeof(Phdr), 56 bytes for 64-bit and 32 for 32-bit
  // files, so any other entry size would misplace the headers. Without program headers the size
  // does not matter.
  if (h.phnum != 0 && h.phentsize != sizeof(typename E::Phdr))
    return Fail(Errorf("invalid ELF program header size {}", h.phentsize));
  // The real count would sit in the first section header; no library of
  // this platform has that many segments.
  if (h.phnum == PN_XNUM) return Fail(Error("too many ELF program headers"));
  return h;
}

// The file offset of `addr`, which must lie with `len` bytes in the file
// part of one PT_LOAD segment.
template <class E>
Result<std::uint64_t> fileOffset(const std::vector<typename E::Phdr>& loads, std::uint64_t addr, std::uint64_t len) {
  for (const auto& p : loads) {
    if (addr < p.p_vaddr) continue;
    std::uint64_t rel = addr - p.p_vaddr;
    // Past the file part of this segment there are no bytes to read, but a later segment may still
    // hold the address.
    if (rel >= p.p_filesz) continue;
    if (len > p.p_filesz - rel) return Fail(Error("ELF string table runs past its segment"));
    // A sum that wrapped would give a small, plausible offset. Otherwise p_vaddr 0x401000 and
    // p_offset 0x1000 turn address 0x401234 into offset 0x1234.
    if (rel > std::numeric_limits<std::uint64_t>::max() - p.p_offset) break;
    return p.p_offset + rel;
  }
  return Fail(Error("ELF string table is outside every loaded segment"));
}

template <class E>
Result<std::vector<std::string>> readNeeded(ByteSource& src, const ElfHeader& h) {
  using Phdr = typename E::Phdr;
  using Dyn = typename E::Dyn;
  std::vector<std::string> out;
  if (h.phnum == 0) return out;
  auto pb = TRY(src.Read(h.phoff, std::size_t{h.phnum} * sizeof(Phdr)));
  std::vector<Phdr> loads;
  std::optional<Phdr> dynamic;
  for (std::size_t i = 0; i < h.phnum; ++i) {
    auto p = load<Phdr>(pb, i * sizeof(Phdr));
    if (p.p_type == PT_LOAD) loads.push_back(p);
    // The first PT_DYNAMIC counts; further ones are ignored.
    if (p.p_type == PT_DYNAMIC && !dynamic) dynamic = p;
  }
  if (!dynamic) return out;

  // Rounds down to whole entries: 100 bytes of 16-byte entries become 96, or six entries.
  auto db = TRY(src.Read(dynamic->p_offset, static_cast<std::size_t>(dynamic->p_filesz - dynamic->p_filesz % sizeof(Dyn))));
  std::vector<std::uint64_t> needed;
  std::optional<std::uint64_t> strtab, strsz;
  for (std::size_t at = 0; at + sizeof(Dyn) <= db.size(); at += sizeof(Dyn)) {
    auto d = load<Dyn>(db, at);
    if (d.d_tag == DT_NULL) break;
    // Only offsets are collected here, since DT_STRTAB may come after the DT_NEEDED entries.
    if (d.d_tag == DT_NEEDED) needed.push_back(d.d_un.d_val);
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
    if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
  }
  // A dynamic section that needs nothing may lack a string table, so this comes before the check
  // for one.
  if (needed.empty()) return out;
  if (!strtab || !strsz) return Fail(Error("ELF dynamic section without its string table"));
  std::uint64_t off = TRY(fileOffset<E>(loads, *strtab, *strsz));
  auto sb = TRY(src.Read(off, static_cast<std::size_t>(*strsz)));
  std::string_view strings(reinterpret_cast<const char*>(sb.data()), sb.size());
  for (std::uint64_t n : needed) {
    if (n >= strings.size()) return Fail(Error("ELF DT_NEEDED name out of bounds"));
    auto end = strings.find('\0', static_cast<std::size_t>(n));
    if (end == std::string_view::npos) return Fail(Error("ELF DT_NEEDED name is not terminated"));
    // Copies the name out of the source's bytes. In the table "\0liba.so\0" offset 1 finds its end
    // at 8, giving 7 characters.
    out.emplace_back(strings.substr(static_cast<std::size_t>(n), end - static_cast<std::size_t>(n)));
  }
  return out;
}

}  // namespace

Result<ElfHeader> ReadElfHeader(ByteSource& src) {
  auto id = src.Read(0, EI_NIDENT);
  if (!id) {
    // A short file is better described by its lack of magic, if it lacks it.
    auto magic = src.Read(0, SELFMAG);
    if (magic && std::memcmp(magic->data(), ELFMAG, SELFMAG) != 0) return Fail(Error("not an ELF file"));
    return Fail(id.error());
  }
  if (std::memcmp(id->data(), ELFMAG, SELFMAG) != 0) return Fail(Error("not an ELF file"));
  // These are single bytes at fixed places, readable before the class and byte order that govern
  // the rest of the header are known.
  auto cls = static_cast<int>((*id)[EI_CLASS]);
  auto data = static_cast<int>((*id)[EI_DATA]);
  if (cls != ELFCLASS32 && cls != ELFCLASS64) return Fail(Errorf("unknown ELF class {}", cls));
  if (data == ELFDATA2MSB) return Fail(Error("big-endian ELF files are not supported"));
  if (data != ELFDATA2LSB) return Fail(Errorf("unknown ELF data encoding {}", data));
  if (auto v = static_cast<int>((*id)[EI_VERSION]); v != EV_CURRENT) return Fail(Errorf("unknown ELF version {}", v));
  return cls == ELFCLASS64 ? readHeader<Elf64>(src) : readHeader<Elf32>(src);
}

Result<std::vector<std::string>> ReadNeeded(ByteSource& src) {
  ElfHeader h = TRY(ReadElfHeader(src));
  return h.elfClass == ELFCLASS64 ? readNeeded<Elf64>(src, h) : readNeeded<Elf32>(src, h);
}

}  // namespace cloistra::dynlib

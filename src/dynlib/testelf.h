// Builds small, well-formed ELF shared objects for tests and fuzz seeds:
// one PT_LOAD segment over the whole file and a PT_DYNAMIC segment whose
// DT_NEEDED names sit in its own string table. The offsets are returned so
// that tests can break one field at a time.
#pragma once

#include <elf.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace cloistra::dynlib::testing {

struct ElfImage {
  std::string bytes;
  std::size_t loadPhdr = 0;  // file offset of the PT_LOAD program header
  std::size_t dynPhdr = 0;   // of the PT_DYNAMIC program header
  std::size_t dynamic = 0;   // of the dynamic section
  std::size_t strtab = 0;    // of the string table
};

inline constexpr std::uint64_t kElfBase = 0x400000;

template <class Ehdr, class Phdr, class Dyn>
ElfImage makeElfOf(unsigned char cls, const std::vector<std::string>& needed, bool dynamic) {
  ElfImage img;
  std::string strtab(1, '\0');
  std::vector<std::size_t> nameOffsets;
  for (const auto& n : needed) {
    nameOffsets.push_back(strtab.size());
    strtab += n;
    strtab.push_back('\0');
  }
  std::vector<Dyn> dyns;
  for (auto off : nameOffsets) dyns.push_back(Dyn{DT_NEEDED, {static_cast<decltype(Dyn{}.d_un.d_val)>(off)}});
  img.loadPhdr = sizeof(Ehdr);
  img.dynPhdr = img.loadPhdr + sizeof(Phdr);
  std::size_t phnum = dynamic ? 2 : 1;
  img.strtab = sizeof(Ehdr) + phnum * sizeof(Phdr);
  img.dynamic = (img.strtab + strtab.size() + 7) & ~std::size_t{7};
  dyns.push_back(Dyn{DT_STRTAB, {static_cast<decltype(Dyn{}.d_un.d_val)>(kElfBase + img.strtab)}});
  dyns.push_back(Dyn{DT_STRSZ, {static_cast<decltype(Dyn{}.d_un.d_val)>(strtab.size())}});
  dyns.push_back(Dyn{DT_NULL, {0}});
  std::size_t size = dynamic ? img.dynamic + dyns.size() * sizeof(Dyn) : img.strtab;
  img.bytes.assign(size, '\0');

  Ehdr eh{};
  std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = cls;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_type = ET_DYN;
  eh.e_machine = cls == ELFCLASS64 ? EM_X86_64 : EM_386;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof(Ehdr);
  eh.e_ehsize = sizeof(Ehdr);
  eh.e_phentsize = sizeof(Phdr);
  eh.e_phnum = static_cast<decltype(eh.e_phnum)>(phnum);
  std::memcpy(img.bytes.data(), &eh, sizeof eh);

  Phdr load{};
  load.p_type = PT_LOAD;
  load.p_flags = PF_R;
  load.p_vaddr = load.p_paddr = kElfBase;
  load.p_filesz = load.p_memsz = size;
  load.p_align = 0x1000;
  std::memcpy(img.bytes.data() + img.loadPhdr, &load, sizeof load);
  if (dynamic) {
    Phdr dyn{};
    dyn.p_type = PT_DYNAMIC;
    dyn.p_flags = PF_R;
    dyn.p_offset = img.dynamic;
    dyn.p_vaddr = dyn.p_paddr = kElfBase + img.dynamic;
    dyn.p_filesz = dyn.p_memsz = dyns.size() * sizeof(Dyn);
    dyn.p_align = 8;
    std::memcpy(img.bytes.data() + img.dynPhdr, &dyn, sizeof dyn);
    std::memcpy(img.bytes.data() + img.strtab, strtab.data(), strtab.size());
    std::memcpy(img.bytes.data() + img.dynamic, dyns.data(), dyns.size() * sizeof(Dyn));
  }
  return img;
}

// A 64-bit (or, with cls = ELFCLASS32, 32-bit) object needing `needed`;
// without `dynamic` it has no PT_DYNAMIC segment, like a static program.
inline ElfImage MakeElf(const std::vector<std::string>& needed, unsigned char cls = ELFCLASS64, bool dynamic = true) {
  if (cls == ELFCLASS32) return makeElfOf<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(cls, needed, dynamic);
  return makeElfOf<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(cls, needed, dynamic);
}

}  // namespace cloistra::dynlib::testing

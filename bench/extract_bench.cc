// Extraction of a 200 MiB (uncompressed) bundle-like tar.xz by
// `cloistra-diag extract` (ExtractBundle in a process of its own) against
// `tar -xJf` of the same archive into an empty directory.
#include <stdlib.h>

#include <filesystem>

#include "bench/installer_bench.h"
#include "core/fsutil.h"
#include "releasegen/releasegen.h"

using namespace cloistra;

int main() {
  char tmpl[] = "/tmp/extract_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;

  // A few large libraries and many small files, like a browser bundle.
  std::vector<releasegen::TarEntry> entries;
  auto add = [&](std::string name, releasegen::TarEntry::Kind kind, std::string data, unsigned mode) {
    releasegen::TarEntry e;
    e.name = std::move(name);
    e.kind = kind;
    e.data = std::move(data);
    e.mode = mode;
    e.mtime = 1700000000;
    entries.push_back(std::move(e));
  };
  add("vesk-browser/", releasegen::TarEntry::kDir, "", 0755);
  add("vesk-browser/Browser/", releasegen::TarEntry::kDir, "", 0755);
  std::size_t total = 0;
  for (unsigned i = 0; i < 6; ++i) {
    add(fmt::format("vesk-browser/Browser/lib{}.so", i), releasegen::TarEntry::kFile,
        bench::bundleLikeBytes(24 << 20, i), 0755);
    total += 24 << 20;
  }
  for (unsigned d = 0; d < 20; ++d) {
    add(fmt::format("vesk-browser/Browser/res{}/", d), releasegen::TarEntry::kDir, "", 0755);
    for (unsigned f = 0; total < (200u << 20) && f < 100; ++f) {
      std::size_t size = 4096 + ((d * 100 + f) * 7919) % (60 << 10);
      add(fmt::format("vesk-browser/Browser/res{}/file{}.js", d, f), releasegen::TarEntry::kFile,
          bench::bundleLikeBytes(size, 100 + d * 100 + f), 0644);
      total += size;
    }
  }
  auto xz = releasegen::WriteTarXZ(entries, 6, 8);
  if (!xz) {
    std::fprintf(stderr, "%s\n", xz.error().What().c_str());
    return 1;
  }
  const std::size_t count = entries.size();
  entries.clear();
  const std::string archive = dir + "/bundle.tar.xz";
  if (!WriteFileAtomic(archive, *xz, 0644)) return 1;
  std::printf("archive: %zu entries, %.1f MiB unpacked, %.1f MiB packed\n", count, total / 1048576.0,
              xz->size() / 1048576.0);

  // Both sides are a process that reads the archive from disk, as a user
  // running either tool would meet them.
  const std::string ours = dir + "/ours", theirs = dir + "/theirs";
  bench::compareAlternating(
      "extract (cloistra-diag extract)", 7,
      {"cloistra-diag extract", [&] { bench::mustRun(fmt::format("{} extract {} {}", CLOISTRA_DIAG, archive, ours)); },
       [&] { std::filesystem::remove_all(ours); }},
      {"tar -xJf", [&] { bench::mustRun(fmt::format("tar -xJf {} -C {}", archive, theirs)); },
       [&] {
         std::filesystem::remove_all(theirs);
         std::filesystem::create_directory(theirs);
       }},
      1.0);
  std::filesystem::remove_all(dir);
  return 0;
}

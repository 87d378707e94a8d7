/*
 * Loads the dynamic linker's cache through dynlib and prints it as key, tab, value.
 */
#include <cstdio>

#include "diag/diag.h"
#include "dynlib/dynlib.h"

namespace cloistra::diag {
namespace {

int cmdLdcache(const std::vector<std::string>& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "usage: cloistra-diag ldcache\n");
    return 2;
  }
  auto cache = dynlib::LoadCache();
  if (!cache) {
    std::fprintf(stderr, "%s\n", cache.error().What().c_str());
    return 1;
  }
  for (const auto& key : cache->Keys()) {
    // One key can have several entries, each on its own line.
    for (const auto& e : cache->Entries(key)) std::printf("%s\t%s\n", e.key.c_str(), e.value.c_str());
  }
  // Flushing here turns a failed write, such as to a full disk, into status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

const Registration reg("ldcache", "ldcache               list the usable entries of /etc/ld.so.cache", cmdLdcache);

}  // namespace
}  // namespace cloistra::diag

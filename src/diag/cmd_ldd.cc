/*
 * Works out which libraries a set of programs needs and prints them with the dynamic linker first.
 * The cache is loaded once and used both to find ld.so and to resolve the libraries, and the
 * output is built in memory, so a failure in any step prints no partial list.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "diag/diag.h"
#include "dynlib/dynlib.h"

namespace cloistra::diag {
namespace {

int usage() {
  std::fprintf(stderr, "usage: cloistra-diag ldd [--search-path DIRS] [--extra NAME]... PROGRAM...\n");
  return 2;
}

int cmdLdd(const std::vector<std::string>& args) {
  std::string searchPath;
  std::vector<std::string> extra, programs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option in last place has no value; it falls through to the "--" test and gives the usage.
    if ((args[i] == "--search-path" || args[i] == "--extra") && i + 1 < args.size()) {
      if (args[i] == "--extra") {
        extra.push_back(args[++i]);
      } else {
        // A later --search-path replaces an earlier one, while --extra adds up.
        searchPath = args[++i];
      }
    } else if (args[i].starts_with("--")) {
      return usage();
    } else {
      programs.push_back(args[i]);
    }
  }
  if (programs.empty()) return usage();

  auto fail = [](const Error& e) {
    std::fprintf(stderr, "%s\n", e.What().c_str());
    return 1;
  };
  auto cache = dynlib::LoadCache();
  if (!cache) return fail(cache.error());
  auto ldso = dynlib::FindLdSo(*cache);
  if (!ldso) return fail(ldso.error());
  auto libs = cache->ResolveLibraries(programs, extra, searchPath);
  if (!libs) return fail(libs.error());

  std::string out = fmt::format("ld.so\t{}\t{}\n", ldso->path, ldso->realPath);
  // The map is ordered by real path already; only the names need sorting.
  for (auto& [path, names] : *libs) {
    std::sort(names.begin(), names.end());
    // One line per real file: the path, a tab, then its names separated by spaces.
    out += fmt::format("{}\t{}\n", path, fmt::join(names, " "));
  }
  // A short write or a failed flush gives 1, so a truncated list is not reported as success.
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0 ? 0 : 1;
}

const Registration reg("ldd", "ldd [--search-path DIRS] [--extra NAME]... PROGRAM...  the library closure of programs",
                       cmdLdd);

}  // namespace
}  // namespace cloistra::diag

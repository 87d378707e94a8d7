// The resolver and the cache reader against the system's own tools, on the
// machine's real programs and libraries, through cloistra-diag.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The standard output of a shell command; only fixed texts are passed here.
std::string run(const std::string& cmd, int* status) {
  // The status handed back is the raw one from pclose, not an exit code: zero means a normal exit
  // with code 0, anything else has to be decoded with WIFEXITED and WEXITSTATUS. When popen fails,
  // the status is left as the caller set it.
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  *status = ::pclose(f);
  return out;
}

// std::getline drops the newline, and a final newline adds no empty element: "a\nb\n" gives two
// lines, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Resolves symbolic links, so that two tools naming one library through different links still
// compare equal. A path that cannot be resolved comes back unchanged and so shows up in a failed
// comparison.
std::string real(const std::string& p) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  return ec ? p : r.string();
}

// The real paths of the files the dynamic linker loads for `file`, searching
// `searchPath` first.
std::set<std::string> lddSet(const std::string& file, const std::string& searchPath) {
  int status = 0;
  std::set<std::string> out;
  // The assignment stands before the command, so the shell sets the variable for this one ldd
  // only.
  std::string env = searchPath.empty() ? "" : "LD_LIBRARY_PATH=" + searchPath + " ";
  for (const auto& l : lines(run(env + "ldd " + file, &status))) {
    if (!l.starts_with('\t')) continue;
    EXPECT_EQ(l.find("not found"), std::string::npos) << l;
    auto arrow = l.find("=> ");
    // A line such as "\tlibc.so.6 => /lib/libc.so.6 (0x7f00)" is cut to what follows the arrow.
    // The loader's own line has no arrow and is kept whole, its leading tab skipped by the next
    // step.
    std::string rest = arrow == std::string::npos ? l : l.substr(arrow + 3);
    auto start = rest.find_first_not_of(" \t");
    if (start == std::string::npos || rest[start] != '/') continue;  // the vDSO
    // The path ends where the load address in brackets begins. The length is counted from start,
    // since substr takes a count and not an end position.
    out.insert(real(rest.substr(start, rest.find(" (", start) - start)));
  }
  EXPECT_EQ(status, 0) << "ldd " << file;
  return out;
}

// The parsed output of the ldd command of cloistra-diag: the first column of each line after the
// first, and the loader's path from that first line.
struct Closure {
  std::set<std::string> files;
  std::string ldso;
};

Closure diagLdd(const std::string& args, int* status) {
  Closure c;
  auto out = lines(run(std::string(CLOISTRA_DIAG) + " ldd " + args, status));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Without a tab this is npos, and substr then takes the whole line.
    auto tab = out[i].find('\t');
    if (i == 0) {
      EXPECT_EQ(out[i].substr(0, tab), "ld.so");
      c.ldso = out[i].substr(out[i].rfind('\t') + 1);
      continue;
    }
    c.files.insert(out[i].substr(0, tab));
  }
  return c;
}

struct Program {
  std::string file;
  std::string searchPath;  // the program's own library directory, searched first
};

TEST(SystemLibraries, ClosureAgreesWithLdd) {
  const Program programs[] = {
      {"/bin/ls", ""},
      {"/bin/sh", ""},
      {"/usr/bin/curl", ""},
      {"/usr/bin/Xvfb", ""},
      {"/usr/bin/bwrap", ""},
      {"/usr/bin/gpg", ""},
      {"/usr/bin/rnp", ""},
      {"/usr/bin/xdotool", ""},
      {"/usr/bin/xdpyinfo", ""},
      {"/usr/sbin/nginx", ""},
      {"/usr/bin/python3", ""},
      {"/usr/lib/x86_64-linux-gnu/libgtk-3.so.0", ""},
      {"/usr/lib/x86_64-linux-gnu/libcurl.so.4", ""},
      {"/usr/lib/x86_64-linux-gnu/librnp.so.0", ""},
      {"/usr/lib/firefox-esr/firefox-esr", "/usr/lib/firefox-esr"},
      {"/usr/lib/firefox-esr/libxul.so", "/usr/lib/firefox-esr"},
  };
  int checked = 0;
  for (const auto& p : programs) {
    SCOPED_TRACE(p.file);
    if (!fs::exists(p.file)) {
      std::printf("skipping %s: not installed\n", p.file.c_str());
      continue;
    }
    std::set<std::string> want;
    // Leaves `want` with the libraries found outside the program's own directory. Both sides of
    // the comparison are real paths, as a linked directory would otherwise never match.
    for (const auto& f : lddSet(p.file, p.searchPath)) {
      // The resolver leaves out what the search path supplies.
      if (p.searchPath.empty() || fs::path(f).parent_path() != real(p.searchPath)) want.insert(f);
    }
    int status = 0;
    Closure got = diagLdd((p.searchPath.empty() ? "" : "--search-path " + p.searchPath + " ") + p.file, &status);
    ASSERT_EQ(status, 0);
    // ldd lists the loader among the other files, while cloistra-diag reports it apart, so it is
    // added before the sets are compared.
    got.files.insert(got.ldso);
    EXPECT_EQ(got.files, want);
    ++checked;
  }
  // With no program checked, the test reports a skip instead of a pass that proves nothing.
  if (checked == 0) GTEST_SKIP() << "none of the programs is installed";
}

TEST(SystemLibraries, LddErrorsGoToStandardErrorWithStatusOne) {
  int status = 0;
  std::string out = run(std::string(CLOISTRA_DIAG) + " ldd /nonexistent/prog 2>/dev/null", &status);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  // The order of the redirections matters: standard error is first sent to the pipe, then standard
  // output alone is discarded. The other way round, both would be lost.
  std::string err = run(std::string(CLOISTRA_DIAG) + " ldd /usr/lib/firefox-esr/libxul.so 2>&1 >/dev/null", &status);
  if (fs::exists("/usr/lib/firefox-esr/libxul.so")) {
    // After the log lines, which also go to standard error.
    EXPECT_TRUE(err.ends_with("\ndynlib: Failed to find library: libmozsandbox.so\n")) << err;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  }
}

TEST(SystemLibraries, CacheAgreesWithLdconfig) {
  int status = 0;
  // ldconfig -p: "\tNAME (libc6,x86-64[, ...]) => PATH", in the cache's order.
  std::vector<std::string> keyOrder;
  std::map<std::string, std::multiset<std::string>> want;
  for (const auto& l : lines(run("/sbin/ldconfig -p", &status))) {
    // The bracket is left open in the search text so that entries with further attributes after
    // the architecture match too.
    if (l.find("(libc6,x86-64") == std::string::npos) continue;
    auto arrow = l.find(" => ");
    // For "\tlibc.so.6 (libc6,x86-64) => ..." the first space is at 10, so 9 characters from
    // position 1 give "libc.so.6".
    std::string key = l.substr(1, l.find(' ', 1) - 1);
    std::string value = l.substr(arrow + 4);
    // A stale cache may list files removed since; the loader cannot use them either.
    if (!fs::exists(value)) continue;
    // Has to come before the insertion below, which creates the key. Each name is thus recorded
    // once, at its first appearance.
    if (!want.contains(key)) keyOrder.push_back(key);
    want[key].insert(value);
  }
  ASSERT_EQ(status, 0);
  ASSERT_FALSE(want.empty());

  std::vector<std::string> gotOrder;
  // A name may have several paths, and a multiset keeps repeated ones. The order of paths within
  // one name is not compared, only the order of the names.
  std::map<std::string, std::multiset<std::string>> got;
  for (const auto& l : lines(run(std::string(CLOISTRA_DIAG) + " ldcache", &status))) {
    auto tab = l.find('\t');
    ASSERT_NE(tab, std::string::npos) << l;
    std::string key = l.substr(0, tab);
    if (!got.contains(key)) gotOrder.push_back(key);
    got[key].insert(l.substr(tab + 1));
  }
  ASSERT_EQ(status, 0);
  EXPECT_EQ(got, want);
  EXPECT_EQ(gotOrder, keyOrder);
}

}  // namespace

// Library closure of the browser: LoadCache plus ResolveLibraries for
// firefox-esr and its libraries, against ldd on the same files, which runs
// the dynamic linker on each. Rounds alternate so that both see the same
// page cache; prints the median of each and their ratio.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log.h"
#include "dynlib/dynlib.h"

extern char** environ;

namespace {

constexpr const char* kDir = "/usr/lib/firefox-esr";
constexpr int kRounds = 15;

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool runLdd(const std::vector<std::string>& files) {
  std::vector<std::string> argv{"ldd"};
  argv.insert(argv.end(), files.begin(), files.end());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The browser finds its own libraries in its directory; so does our resolver.
  std::vector<std::string> envStore{std::string("LD_LIBRARY_PATH=") + kDir, "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : envStore) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int err = posix_spawnp(&pid, "ldd", &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  using namespace cloistra;
  // The log line of each LoadCache is not what is measured.
  log::SetOutputs({});
  std::vector<std::string> files{std::string(kDir) + "/firefox-esr"};
  if (!std::filesystem::exists(files[0])) {
    std::printf("library closure: skipped, %s is not installed\n", files[0].c_str());
    return 0;
  }
  std::vector<std::string> libs;
  for (const auto& e : std::filesystem::directory_iterator(kDir)) {
    if (e.path().extension() == ".so") libs.push_back(e.path().string());
  }
  std::sort(libs.begin(), libs.end());
  files.insert(files.end(), libs.begin(), libs.end());

  std::vector<double> ours, peer;
  std::size_t closure = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    auto cache = dynlib::LoadCache();
    if (!cache) {
      std::fprintf(stderr, "%s\n", cache.error().What().c_str());
      return 1;
    }
    auto got = cache->ResolveLibraries(files, {}, kDir);
    if (!got) {
      std::fprintf(stderr, "%s\n", got.error().What().c_str());
      return 1;
    }
    closure = got->size();
    auto t1 = Clock::now();
    if (!runLdd(files)) {
      std::fprintf(stderr, "ldd failed\n");
      return 1;
    }
    auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    peer.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  double o = median(ours), p = median(peer);
  std::printf("library closure of %zu files (%zu libraries): LoadCache+ResolveLibraries %.2f ms, ldd %.2f ms, "
              "median ratio %.3f (target <= 1.0)\n",
              files.size(), closure, o, p, o / p);
  return 0;
}

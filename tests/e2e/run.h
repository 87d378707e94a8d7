// End-to-end helpers: a throw-away user home for cloistra-diag-test, and a
// child process whose standard output can be watched line by line (to
// interrupt it at a given step) and whose standard error is collected.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/fsutil.h"
#include "mirror.h"

extern char** environ;

namespace cloistra::e2e {

// A fresh home: HOME, XDG_RUNTIME_DIR and the test CA as the only trust
// root; no system daemon unless a test names one.
class Home {
 public:
  Home() {
    char tmpl[] = "/tmp/cloistra-e2e-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    env["HOME"] = root;
    env["XDG_RUNTIME_DIR"] = root + "/run";
    env["SSL_CERT_FILE"] = fixtures::TestPKI::CA();
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  std::string Data() const { return root + "/.local/share/cloistra"; }
  std::string Bundle() const { return Data() + "/vesk-browser"; }
  std::string Manifest() const { return Data() + "/manifest.json"; }
  std::string Config() const { return root + "/.config/cloistra/cloistra.json"; }

  std::string root;
  std::map<std::string, std::string> env;
};

// A copy of a release tree for a test to change, readable by the mirror's
// workers whoever runs the test; removed when dropped.
class DocrootCopy {
 public:
  explicit DocrootCopy(const std::string& from) {
    char tmpl[] = "/tmp/cloistra-e2e-docroot-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    std::filesystem::copy(from, root, std::filesystem::copy_options::recursive);
    if (std::system(("chmod -R a+rX " + root).c_str()) != 0) std::abort();
  }
  ~DocrootCopy() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  DocrootCopy(const DocrootCopy&) = delete;
  DocrootCopy& operator=(const DocrootCopy&) = delete;

  std::string root;
};

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
  bool Has(const std::string& s) const { return out.find(s) != std::string::npos || err.find(s) != std::string::npos; }
};

// Runs `args` with the environment of `home` (plus its own PATH), `input`
// on standard input. `onLine` sees each line of standard output as it
// arrives, with the child's pid (to signal it).
inline Outcome Spawn(const Home& home, const std::vector<std::string>& args, const std::string& input = "",
                   const std::function<void(const std::string& line, pid_t pid)>& onLine = nullptr) {
  Outcome o;
  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return o;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> envs;
  for (const auto& [k, v] : home.env) envs.push_back(k + "=" + v);
  if (const char* p = getenv("PATH")) envs.push_back(std::string("PATH=") + p);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    ::close(in[1]);
    return o;
  }
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string pending;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(f.fd);
        f.fd = -1;
        --open;
        continue;
      }
      if (f.fd == out[0]) {
        o.out.append(buf, static_cast<size_t>(n));
        pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          if (onLine) onLine(pending.substr(0, nl), pid);
        }
      } else {
        o.err.append(buf, static_cast<size_t>(n));
      }
    }
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return o;
}

// Every path below `dir`, "/" after directories, sorted; hidden staging
// siblings of the bundle show up too when given the data directory.
inline std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(std::filesystem::relative(it->path(), dir).string() + (it->is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline int FileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace cloistra::e2e

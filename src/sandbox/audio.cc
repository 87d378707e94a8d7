#include "sandbox/audio.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ranges>

#include "core/fsutil.h"
#include "core/log.h"

namespace cloistra::sandbox {

namespace {

constexpr std::string_view kUnixPrefix = "unix:";
constexpr const char* kContainerPulseLibDir = "/usr/lib/pulseaudio";
constexpr std::size_t kMaxCookieBytes = 64 << 10;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The user's home: $HOME, else the password database.
std::string homeDir() {
  if (std::string h = env("HOME"); !h.empty()) return h;
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "";
}

// The cookie file the sound server's clients read: PULSE_COOKIE, else the
// first pulse/cookie of the configuration directories, else the one the
// configuration home would hold. Empty when there is no configuration home
// to look in.
std::string cookiePath() {
  if (std::string c = env("PULSE_COOKIE"); !c.empty()) return c;
  std::string configHome = env("XDG_CONFIG_HOME");
  if (configHome.empty()) {
    std::string home = homeDir();
    if (!home.empty()) configHome = JoinPath(home, ".config");
  }
  std::vector<std::string> dirs;
  if (!configHome.empty()) dirs.push_back(configHome);
  std::string configDirs = env("XDG_CONFIG_DIRS");
  if (configDirs.empty()) configDirs = "/etc/xdg";
  for (auto part : std::views::split(configDirs, ':')) {
    std::string d(part.begin(), part.end());
    // Relative entries are not directories of the rules; they are skipped.
    if (d.starts_with('/')) dirs.push_back(d);
  }
  for (const auto& d : dirs) {
    std::string p = JoinPath(d, "pulse/cookie");
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return p;
  }
  if (configHome.empty()) return "";
  return JoinPath(configHome, "pulse/cookie");
}

}  // namespace

Status enablePulseAudio(rivara& r) {
  std::string socket;
  if (const char* server = std::getenv("PULSE_SERVER"); server != nullptr) {
    std::string_view s = server;
    if (!s.starts_with(kUnixPrefix)) return Fail(Error("sandbox: non-local PulseAudio not supported"));
    socket = std::string(s.substr(kUnixPrefix.size()));
  } else {
    std::string rt = env("XDG_RUNTIME_DIR");
    if (rt.empty()) return Fail(Error("rivara: BUG: Couldn't determine XDG_RUNTIME_DIR"));
    socket = JoinPath(rt, "pulse/native");
  }
  // A relative path is the working directory's, as for the host's own
  // clients; the builder binds absolute paths only, and would fail the whole
  // container on this one.
  if (!socket.empty() && !socket.starts_with('/')) {
    std::error_code ec;
    socket = std::filesystem::absolute(socket, ec).string();
    if (ec) return Fail(Error("sandbox: no PulseAudio socket"));
  }

  struct stat st;
  if (::stat(socket.c_str(), &st) != 0) return Fail(Error("sandbox: no PulseAudio socket"));
  if (!S_ISSOCK(st.st_mode)) return Fail(Error("sandbox: PulseAudio socket isn't an AF_LOCAL socket"));

  // The cookie is read before anything is added, so a missing cookie leaves
  // no half-made passthrough in the container. It is 256 bytes; a bound and
  // a regular file keep a PULSE_COOKIE naming a device or a pipe from
  // hanging the launch or eating memory.
  std::optional<std::string> cookie;
  if (std::string path = cookiePath(); !path.empty()) cookie = TRY(ReadRegularFile(path, kMaxCookieBytes));

  std::string pulseDir = JoinPath(r.runtimeDir, "pulse");
  std::string native = JoinPath(pulseDir, "native");
  std::string clientConf = JoinPath(pulseDir, "client.conf");
  r.bind(socket, native);
  r.setenv("PULSE_SERVER", std::string(kUnixPrefix) + native);
  r.setenv("PULSE_CLIENTCONFIG", clientConf);
  r.file(clientConf, "enable-shm=no");
  if (cookie) {
    std::string cookieDest = JoinPath(pulseDir, "cookie");
    r.file(cookieDest, std::move(*cookie));
    r.setenv("PULSE_COOKIE", cookieDest);
  }
  return {};
}

Result<pulseAudioLibraries> appendRestrictedPulseAudio(rivara& r, const dynlib::Cache& cache) {
  return appendRestrictedPulseAudioFrom(r, cache, {});
}

Result<pulseAudioLibraries> appendRestrictedPulseAudioFrom(rivara& r, const dynlib::Cache& cache,
                                                           const std::vector<std::string>& extraSearch) {
  std::string hostDir = findDistributionDependentDir(extraSearch, "", "pulseaudio");
  if (hostDir.empty() || cache.GetLibraryPath("libpulse.so.0").empty()) {
    return Fail(Error("failed to find PulseAudio libraries"));
  }

  std::vector<std::string> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(hostDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The names a "*.so" pattern matches: hidden files are not among them.
    if (name.ends_with(".so") && !name.starts_with('.')) files.push_back(name);
  }
  if (ec) return Fail(Errorf("sandbox: listing {}: {}", hostDir, ec.message()));
  std::ranges::sort(files);

  pulseAudioLibraries out;
  out.names.push_back("libpulse.so.0");
  r.dir(kContainerPulseLibDir);
  for (const std::string& name : files) {
    std::string path = JoinPath(hostDir, name);
    if (auto valid = dynlib::ValidateLibraryClass(path); !valid) {
      log::Debugf("sandbox: Unsuitable PulseAudio so: {}", path);
      continue;
    }
    // The server's own core library has no business in a client.
    if (name.starts_with("libpulsecore")) {
      log::Debugf("sandbox: Skipping libpulsecore: {}", path);
      continue;
    }
    r.roBind(path, JoinPath(kContainerPulseLibDir, name));
    out.names.push_back(name);
  }
  out.hostSearchPath = ":" + hostDir;
  out.containerSearchPath = std::string(":") + kContainerPulseLibDir;
  return out;
}

}  // namespace cloistra::sandbox

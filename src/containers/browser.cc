/*
 * Builds and starts the browser's container. prepareVeskBrowser gathers binds, environment and
 * wanted libraries, resolves the libraries, then starts the X11 surrogate and hands everything
 * over in a browserLaunch; startVeskBrowser runs that and ties the surrogate's end to the
 * container's. The append helpers add to a shared libraryWants, so they must run before the
 * closure is resolved. Two process-wide states, each behind its own mutex, keep the library cache
 * and the last closure between starts until DropLaunchCaches empties them.
 */
#include "containers/browser.h"

#include <glob.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "containers/containers.h"
#include "core/chan.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/text.h"
#include "dynlib/dynlib.h"
#include "sandbox/audio.h"
#include "sandbox/seccomp.h"
#include "vesk/vesk.h"

namespace cloistra::containers {
namespace {

using sandbox::rivara;

constexpr const char* kBundle = "/home/amnesia/cloistra/vesk-browser";
constexpr const char* kStub = "/home/amnesia/.vbb_stub.so";
constexpr const char* kGtk2Dir = "/usr/lib/gtk-2.0/2.10.0";
constexpr const char* kPixbufDir = "/usr/lib/gdk-pixbuf-2.0/2.10.0";
// A browser that ends on its own this soon after its start died at start.
constexpr auto kStartGrace = std::chrono::seconds(10);

const char* const kX11Libraries[] = {"libxcb.so.1", "libXau.so.6", "libXdmcp.so.6"};
const char* const kOpenGLLibraries[] = {"swrast_dri.so", "libGL.so.1"};
// Order is preference: preferredCodec returns the first name the cache knows, so a host with both
// libavcodec.so.57 and libavcodec.so.54 gets the former.
const char* const kCodecPreference[] = {"libavcodec-ffmpeg.so.57", "libavcodec-ffmpeg.so.56", "libavcodec.so.57",
                                        "libavcodec.so.56",        "libavcodec.so.55",        "libavcodec.so.54",
                                        "libavcodec.so.53"};
// Must stay lower case, because filterCodecs lowers the file name before comparing.
const char* const kCodecPrefixes[] = {"libstreamer", "libgstapp", "libgstvideo", "libavcodec"};

// The first non-empty part is taken as it stands, so a leading slash survives; later parts go
// through JoinPath.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out = out.empty() ? std::string(p) : JoinPath(out, p);
  return out;
}

// Keeps the trailing slash: "/usr/lib/dri/swrast_dri.so" gives "/usr/lib/dri/". Without a slash,
// rfind's npos plus one wraps to 0, so dirOf is empty and baseOf returns the whole string.
std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }
std::string baseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The browser can write its profile, so what it finds there from an earlier
// run may have been planted: a link there would make a bind follow it to
// anywhere on the host. Checked without following links; a missing entry
// is left to the bind, which names it.
Status checkProfileEntry(const std::string& path, bool wantDir) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Fail(ErrnoError(fmt::format("sandbox: lstat {}", path)));
  }
  // Tested before the type checks, so that a link is reported as a link rather than as a wrong
  // file type.
  if (S_ISLNK(st.st_mode)) return Fail(Errorf("sandbox: profile entry is a symbolic link: {}", path));
  if (wantDir && !S_ISDIR(st.st_mode)) return Fail(Errorf("sandbox: profile entry is not a directory: {}", path));
  if (!wantDir && !S_ISREG(st.st_mode)) return Fail(Errorf("sandbox: profile entry is not a regular file: {}", path));
  return {};
}

// Every shadowed file is a pipe until bwrap has read it, both of its ends
// held by the launcher at once: beyond the descriptor limit the start would
// fail half-way with a vague error.
Status checkDescriptorBudget(size_t files) {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(ErrnoError("sandbox: getrlimit"));
  // The container's own files (user database, machine identity), the
  // option, filter and info pipes, and what the launcher holds anyway.
  constexpr size_t kReserve = 64;
  // Two pipe ends per file, three more pipes and the reserve: 477 files need 2 * 480 + 64 = 1024
  // descriptors and just fit a limit of 1024, while 478 need 1026 and are refused.
  const size_t need = 2 * (files + 3) + kReserve;
  if (rl.rlim_cur != RLIM_INFINITY && need > rl.rlim_cur) {
    return Fail(Errorf("sandbox: the amnesiac profile's {} files need {} descriptors, more than the limit of {}", files,
                       need, rl.rlim_cur));
  }
  return {};
}

// The GTK 2 theme and settings; returns whether the Adwaita theme is there.
bool appendGtk2Theme(rivara& r) {
  bool present = DirExists("/usr/share/themes/Adwaita/gtk-2.0") && DirExists("/usr/share/themes/Adwaita");
  const char* asset = "gtkrc-2.0";
  if (present) {
    r.roBind("/usr/share/themes/Adwaita/gtk-2.0", "/usr/share/themes/Adwaita/gtk-2.0");
    r.roBind("/usr/share/icons/Adwaita", "/usr/share/icons/Adwaita");
  } else {
    log::Printf("sandbox: Failed to find Adwaita gtk-2.0 theme.");
    asset = "gtkrc-2.0-fallback";
  }
  // Both assets land at the same container path, so GTK2_RC_FILES holds whichever was chosen.
  const std::string rc = JoinPath(r.homeDir, ".gtkrc-2.0");
  r.setenv("GTK2_RC_FILES", rc);
  r.assetFile(rc, asset);
  return present;
}

// What the library steps add up before resolving: library names, and a colon-separated list of
// host directories. Each helper appends ":" plus a directory, so the search list must already
// begin with an entry.
struct libraryWants {
  std::vector<std::string> names;
  std::string hostSearch;
};

// All or nothing: without the software driver on the host, neither the names nor the driver path
// are added and the browser starts without these libraries.
void appendRestrictedOpenGL(rivara& r, libraryWants& w) {
  std::string swrast = sandbox::findDistributionDependentLibs({"/usr/lib/xorg/modules"}, "dri", "swrast_dri.so");
  if (swrast.empty()) return;
  // The host's driver directory differs between distributions; binding to one fixed place lets
  // LIBGL_DRIVERS_PATH be a constant.
  r.roBind(swrast, "/usr/lib/dri/swrast_dri.so");
  r.setenv("LIBGL_DRIVERS_PATH", "/usr/lib/dri");
  w.names.insert(w.names.end(), std::begin(kOpenGLLibraries), std::end(kOpenGLLibraries));
  w.hostSearch += ":" + dirOf(swrast);
}

// Adds the GTK 2 modules that are loaded by path at run time. Each one found is bound at a fixed
// place, and its name and host directory are passed on so that its own dependencies get resolved
// too. A missing module is no failure.
void appendRestrictedGtk2(rivara& r, bool themePresent, libraryWants& w) {
  std::string gtkSearch;
  bool engineOrPrint = false;
  if (themePresent) {
    std::string engine = sandbox::findDistributionDependentLibs({}, "gtk-2.0/2.10.0/engines", "libadwaita.so");
    if (!engine.empty()) {
      r.roBind(engine, join({kGtk2Dir, "engines", "libadwaita.so"}));
      r.roBind(JoinPath(dirOf(engine), "libpixmap.so"), join({kGtk2Dir, "engines", "libpixmap.so"}), true);
      w.names.push_back("libadwaita.so");
      gtkSearch += ":" + dirOf(engine);
      engineOrPrint = true;
    } else {
      log::Printf("sandbox: Failed to find gtk-2.0 libadwaita.so.");
    }
  }
  std::string print = sandbox::findDistributionDependentLibs({}, "gtk-2.0/2.10.0/printbackends", "libprintbackend-file.so");
  if (!print.empty()) {
    r.roBind(print, join({kGtk2Dir, "printbackends", "libprintbackend-file.so"}));
    w.names.push_back("libprintbackend-file.so");
    gtkSearch += ":" + dirOf(print);
    engineOrPrint = true;
  } else {
    log::Printf("sandbox: Failed to find gtk-2.0 libprintbackend-file.so.");
  }
  // Set only if at least one module was bound beneath it; a missing theme engine alone does not
  // prevent it when the print backend was found.
  if (engineOrPrint) r.setenv("GTK_PATH", "/usr/lib/gtk-2.0");
  std::string png = sandbox::findDistributionDependentLibs({}, "gdk-pixbuf-2.0/2.10.0/loaders", "libpixbufloader-png.so");
  if (!png.empty()) {
    r.roBind(png, join({kPixbufDir, "loaders", "libpixbufloader-png.so"}));
    r.assetFile(JoinPath(kPixbufDir, "loaders.cache"), "loaders.cache");
    r.setenv("GDK_PIXBUF_MODULE_FILE", JoinPath(kPixbufDir, "loaders.cache"));
    w.names.push_back("libpixbufloader-png.so");
    gtkSearch += ":" + dirOf(png);
  } else {
    // An empty loader list, so that gdk-pixbuf does not look for a cache file that was not put
    // into the container.
    r.setenv("GDK_PIXBUF_MODULE_FILE", "/dev/null");
  }
  r.setenv("NO_AT_BRIDGE", "yes");
  w.hostSearch += gtkSearch;
}

// No match is an empty list, not an error; other glob failures, such as a read error or lack of
// memory, are returned.
Result<std::vector<std::string>> globSorted(const std::string& pattern) {
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) return Fail(Errorf("sandbox: glob {} failed", pattern));
  // Byte order, whatever the locale. The result becomes part of a closureQuestion, whose lists
  // compare element by element, so a changed order would count as a new question.
  std::sort(out.begin(), out.end());
  return out;
}

// The library cache, read once while /etc/ld.so.cache stays the same file:
// reading it checks every library it names, which costs more than the
// rest of a container's start.
struct libraryCacheState {
  std::mutex mu;
  struct stat seen{};
  std::shared_ptr<const dynlib::Cache> cache;
};

// A function-local static is built on first use, with thread-safe initialisation, and lives as
// long as the process.
libraryCacheState& libraryCacheHeld() {
  static libraryCacheState s;
  return s;
}

// Returns a shared pointer, so a caller's cache stays valid even if another call replaces the held
// one or DropLaunchCaches drops it. The lock is kept while loading: a second caller waits for the
// first one's result instead of reading the file again.
Result<std::shared_ptr<const dynlib::Cache>> libraryCache() {
  libraryCacheState& s = libraryCacheHeld();
  struct stat st{};
  // Taken before the file is read: if it is replaced in between, the older stat is stored, the
  // next call sees a difference and reads again. The opposite order could pair old contents with
  // the new stat.
  bool known = ::stat(dynlib::kCachePath, &st) == 0;
  std::lock_guard l(s.mu);
  if (known && s.cache && st.st_dev == s.seen.st_dev && st.st_ino == s.seen.st_ino && st.st_size == s.seen.st_size &&
      st.st_mtim.tv_sec == s.seen.st_mtim.tv_sec && st.st_mtim.tv_nsec == s.seen.st_mtim.tv_nsec) {
    return s.cache;
  }
  // A failed load returns here and leaves the held cache and its stat as they were.
  auto fresh = std::make_shared<const dynlib::Cache>(TRY(dynlib::LoadCache()));
  // Without a stat there is nothing to compare with later, so the cache is handed out but not
  // kept.
  if (known) {
    s.cache = fresh;
    s.seen = st;
  }
  return fresh;
}

// Device and inode change when a file is replaced by another, size and modification time when it
// is rewritten in place.
bool sameStat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The browser's library closure, resolved once for the same question while
// the library cache and every file of the answer stay the same: resolving
// reads each library's ELF headers, a relaunch asks the same again.
struct closureQuestion {
  // Held, so that a cache read anew is never taken for this one.
  std::shared_ptr<const dynlib::Cache> cache;
  std::vector<std::string> programs, names;
  std::string search;
  // Part of the question because it decides what the resolver's filter refuses: an answer found
  // with codecs allowed may hold libraries that must be refused without them.
  bool codecsAllowed;
  friend bool operator==(const closureQuestion&, const closureQuestion&) = default;
};

// Room for one question and its answer; the mutex guards all three fields, which are replaced
// together.
struct closureState {
  std::mutex mu;
  std::optional<closureQuestion> lastQ;
  dynlib::LibraryMap lastAnswer;
  std::vector<std::pair<std::string, struct stat>> lastFiles;
};

closureState& closureHeld() {
  static closureState s;
  return s;
}

// Answers from the held closure if question and files are unchanged. Otherwise it resolves without
// the lock and takes it again to store, so two callers may resolve at the same time and the later
// store stays.
Result<dynlib::LibraryMap> resolveClosure(const closureQuestion& q) {
  closureState& s = closureHeld();
  auto unchanged = [](const std::vector<std::pair<std::string, struct stat>>& files) {
    for (const auto& [path, seen] : files) {
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0 || !sameStat(st, seen)) return false;
    }
    return true;
  };
  {
    std::lock_guard l(s.mu);
    if (s.lastQ && *s.lastQ == q && unchanged(s.lastFiles)) return s.lastAnswer;
  }
  auto answer = TRY(q.cache->ResolveLibraries(q.programs, q.names, q.search, [allowed = q.codecsAllowed](
                                                                                  const std::string& path) {
    return filterCodecs(path, allowed);
  }));
  std::vector<std::pair<std::string, struct stat>> files;
  auto note = [&](const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) files.emplace_back(path, st);
  };
  // The programs are noted along with the libraries, since a changed program may need other
  // libraries although every library of the old answer is the same.
  for (const auto& p : q.programs) note(p);
  for (const auto& [path, names] : answer) note(path);
  std::lock_guard l(s.mu);
  s.lastQ = q;
  s.lastAnswer = answer;
  s.lastFiles = std::move(files);
  return answer;
}

// Turns a raw wait status into words: on Linux 0x100 reads "exit status 1" and 0x9 reads "killed
// by signal 9". Anything else, such as a stop, is shown in hexadecimal.
std::string describeWaitStatus(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return fmt::format("killed by signal {}", WTERMSIG(st));
  return fmt::format("wait status {:#x}", st);
}

// May be called more than once: resetting the pointer makes every later call do nothing.
void closeSurrogate(x11::SandboxedX11& x) {
  if (x.Surrogate) {
    log::Debugf("sandbox: X11: Cleaning up surrogate");
    x.Surrogate->Close();
    x.Surrogate.reset();
  }
}

}  // namespace

// The two locks are taken one after the other, never together, so no lock order has to be kept.
// The held question also owns a reference to the library cache, so the cache's memory is released
// only when both are cleared and no running start still uses it.
void DropLaunchCaches() {
  {
    closureState& c = closureHeld();
    std::lock_guard l(c.mu);
    c.lastQ.reset();
    c.lastAnswer = {};
    c.lastFiles = {};
  }
  libraryCacheState& lc = libraryCacheHeld();
  std::lock_guard l(lc.mu);
  lc.cache.reset();
  lc.seen = {};
}

// A launch that was moved from holds no x11, so only the last owner closes the surrogate.
browserLaunch::~browserLaunch() {
  if (x11) closeSurrogate(*x11);
}

Status filterCodecs(const std::string& path, bool codecsAllowed) {
  if (codecsAllowed) return {};
  std::string name = baseOf(path);
  std::string lower = AsciiLower(name);
  // Prefixes cover every version and variant: "libavcodec-ffmpeg.so.57" is refused by
  // "libavcodec", while "libavformat.so.57" passes.
  for (const char* prefix : kCodecPrefixes) {
    if (lower.starts_with(prefix)) return Fail(Errorf("sandbox: Attempted to load AV codec when disabled: {}", name));
  }
  return {};
}

std::string preferredCodec(const dynlib::Cache& cache) {
  for (const char* name : kCodecPreference) {
    if (!cache.GetLibraryPath(name).empty()) return name;
  }
  return {};
}

bool IsGrsecKernel() {
  for (const char* p : {"/proc/sys/kernel/grsecurity", "/proc/sys/kernel/pax", "/dev/grsec"}) {
    if (FileExists(p)) return true;
  }
  return false;
}

Status applyPaXAttributes(const std::string& path) { return applyPaXAttributesFor(path, IsGrsecKernel()); }

// Works on the extended attribute of the host file. On a kernel without PaX the removal is best
// effort and the result is success in any case; on a PaX kernel a failed read or write is
// returned.
Status applyPaXAttributesFor(const std::string& path, bool grsecKernel) {
  constexpr const char* kAttr = "user.pax.flags";
  // A null buffer of size 0 asks for the value's length only; an attribute with an empty value
  // gives 0 and still counts as present.
  ssize_t size = ::getxattr(path.c_str(), kAttr, nullptr, 0);
  bool present = size >= 0;
  if (!grsecKernel) {
    if (present) {
      log::Printf("sandbox: Removing PaX attributes: {}", baseOf(path));
      (void)::removexattr(path.c_str(), kAttr);
    }
    return {};
  }
  if (present) {
    std::string value(size_t(size), '\0');
    ssize_t n = ::getxattr(path.c_str(), kAttr, value.data(), value.size());
    if (n < 0) return Fail(ErrnoError(fmt::format("getxattr {}", path)));
    // The value may have become shorter since its length was asked for; one that grew makes the
    // second call fail instead.
    value.resize(size_t(n));
    // The comparison is case-sensitive: an upper-case "M" does not count as the marking.
    if (value.find('m') != std::string::npos) {
      log::Printf("sandbox: PaX attributes already set: {}", baseOf(path));
      return {};
    }
  }
  log::Printf("sandbox: Applying PaX attributes: {}", baseOf(path));
  if (::setxattr(path.c_str(), kAttr, "m", 1, 0) != 0) return Fail(ErrnoError(fmt::format("setxattr {}", path)));
  return {};
}

// Reads the proc flags, so it has to run after they are set; a null manifest means the bundle's
// version is unknown and nothing is added.
void selfRandoWorkaround(rivara& r, const config::Manifest* manifest) {
  // A proc file system has its own /proc/self/environ, which no bind may
  // replace; the empty file is only for the fake directory chain.
  if (r.mountProc || !r.fakeProc || !manifest) return;
  if (manifest->Channel == "alpha" && !manifest->BundleVersionAtLeast("7.5a4")) {
    log::Debugf("sandbox: SelfRando /proc/self/environ workaround enabled");
    r.file("/proc/self/environ", "");
  }
}

// Fails at the first step that cannot be done. The surrogate is started near the end, after the
// steps most likely to fail, and from then on the browserLaunch owns it, so a later error closes
// it on the way out.
Result<browserLaunch> prepareVeskBrowser(config::Config& cfg, const config::Manifest* manifest,
                                         const surrogateSockets& sockets) {
  rivara r = TRY(sandbox::newRivara());
  auto logger = std::make_shared<sandbox::consoleLogger>("firefox");
  r.stdoutSink = r.stderrSink = logger;
  r.seccompFn = sandbox::installVeskBrowserSeccompProfile;
  r.fakeDbus = true;
  // A proc file system of the container's own PID namespace: current
  // browsers find their own files through /proc/self/exe and
  // /proc/self/maps and exit at once without them.
  r.mountProc = true;
  r.fakeProc = false;
  r.landlockScope = true;
  selfRandoWorkaround(r, manifest);

  // The result is kept for appendRestrictedGtk2, which looks for the theme's engine only when the
  // theme itself was bound.
  bool themePresent = appendGtk2Theme(r);
  r.roBind("/usr/share/icons/hicolor", "/usr/share/icons/hicolor", true);
  r.roBind("/usr/share/mime", "/usr/share/mime");
  // GTK 3 aborts on its first file dialog without the compiled schemas.
  r.roBind("/usr/share/glib-2.0/schemas", "/usr/share/glib-2.0/schemas", true);

  const config::Sandbox& sb = cfg.Sandbox;
  bool audio = false;
  if (sb.EnablePulseAudio) {
    if (auto st = sandbox::enablePulseAudio(r); !st) {
      // Sound is optional: a failure is logged, audio stays false and the PulseAudio libraries are
      // skipped further down.
      log::Printf("sandbox: failed to proxy PulseAudio: {}", st.error());
    } else {
      audio = true;
    }
  }
  r.roBind("/usr/share/libthai/thbrk.tri", "/usr/share/libthai/thbrk.tri", true);

  // B, P and E are host paths under the install directory; home, profile and extensions are the
  // same places seen from inside, under kBundle. A bind takes the host path first.
  const std::string B = JoinPath(cfg.BundleInstallDir, "Browser");
  const std::string P = JoinPath(B, "VeskBrowser/Data/Browser/profile.default");
  const std::string E = JoinPath(P, "extensions");
  // Made here, so a link on the way would also make them wherever it points.
  for (const char* d : {"VeskBrowser/Data/Browser/Caches", "Desktop", "Downloads"}) {
    TRY(checkBundlePath(cfg.BundleInstallDir, JoinPath(B, d)));
    TRY(MkdirAll(JoinPath(B, d), 0700));
  }
  TRY(checkBundlePath(cfg.BundleInstallDir, P));

  const std::string home = JoinPath(kBundle, "Browser");
  const std::string profile = JoinPath(home, "VeskBrowser/Data/Browser/profile.default");
  const std::string caches = JoinPath(home, "VeskBrowser/Data/Browser/Caches");
  const std::string desktop = JoinPath(home, "Desktop");
  const std::string downloads = JoinPath(home, "Downloads");
  const std::string extensions = JoinPath(profile, "extensions");
  // Comes before the profile, Desktop, Downloads and caches mounts, which lie inside it: bwrap
  // mounts in the order given, and the bundle mounted later would cover them.
  r.roBind(cfg.BundleInstallDir, kBundle);

  // Preferences and extension packages are bound from the host in both profile modes, so they are
  // checked before the modes part.
  TRY(checkProfileEntry(JoinPath(P, "preferences"), true));
  TRY(checkProfileEntry(E, true));
  for (const char* pkg : kBrowserExtensions) TRY(checkProfileEntry(JoinPath(E, pkg), false));
  if (sb.EnableAmnesiacProfileDirectory) {
    // The browser's lock is a link to its own process; left behind by an
    // earlier run it is no part of the profile.
    const size_t before = r.fileCount();
    // Preferences and extensions are left out because they are mounted on their own below.
    r.shadowDir(profile, P, {JoinPath(P, "preferences"), E, JoinPath(P, "lock")});
    TRY(r.err());
    TRY(checkDescriptorBudget(r.fileCount() - before));
  } else {
    // Writable and on the host, so what the browser changes in its profile is still there at the
    // next start.
    r.bind(P, profile);
  }
  // Laid over the profile in either mode, so the browser can read its preferences directory but
  // not change it, even where the profile itself is writable.
  r.roBind(JoinPath(P, "preferences"), JoinPath(profile, "preferences"));
  // An empty setting falls back to the bundle's own directory, which was created above.
  r.bind(sb.DesktopDir.empty() ? JoinPath(B, "Desktop") : sb.DesktopDir, desktop);
  r.bind(sb.DownloadsDir.empty() ? JoinPath(B, "Downloads") : sb.DownloadsDir, downloads);

  r.tmpfs(caches);
  r.chdir = home;
  // Has to precede the package binds, which it would otherwise hide. It covers the profile's
  // extensions directory, so only the listed packages show up in it.
  r.tmpfs(extensions);
  for (const char* pkg : kBrowserExtensions) r.roBind(JoinPath(E, pkg), JoinPath(extensions, pkg));

  r.setenv("FONTCONFIG_PATH", join({home, "VeskBrowser", "Data", "fontconfig"}));
  r.setenv("FONTCONFIG_FILE", "fonts.conf");
  r.symlink(desktop, "/home/amnesia/Desktop");
  r.symlink(downloads, "/home/amnesia/Downloads");

  const std::string ctrlSocket = JoinPath(r.runtimeDir, "control");
  const std::string socksSocket = JoinPath(r.runtimeDir, "socks");
  // The ports are what the browser is told; with no network in the container, the preloaded stub
  // leads those connections to the two sockets, whose container paths it gets from the VESK_STUB
  // variables.
  r.setenv("VESK_SOCKS_PORT", "9150");
  r.setenv("VESK_CONTROL_PORT", "9151");
  r.setenv("VESK_SKIP_LAUNCH", "1");
  r.setenv("VESK_NO_DISPLAY_NETWORK_SETTINGS", "1");
  r.setenv("VESK_HIDE_UPDATE_CHECK_UI", "1");
  r.setenv("VESK_STUB_CONTROL_SOCKET", ctrlSocket);
  r.setenv("VESK_STUB_SOCKS_SOCKET", socksSocket);
  r.bind(sockets.control, ctrlSocket);
  r.bind(sockets.socks, socksSocket);

  r.assetFile(kStub, "vbb_stub.so");
  r.setenv("LD_PRELOAD", kStub);
  r.setenv("LIBGL_ALWAYS_SOFTWARE", "1");
  r.setenv("MOZ_CRASHREPORTER_DISABLE", "1");

  // Done on the host files, since the bundle is read-only inside. A file system without user
  // attributes is no reason to refuse the start, so a failure is only logged.
  for (const std::string& exe : {JoinPath(B, "firefox"), JoinPath(B, "plugin-container")}) {
    if (auto st = applyPaXAttributes(exe); !st) {
      log::Printf("sandbox: Failed to apply PaX attributes to `{}`: {}", exe, st.error());
    }
  }
  TRY(r.err());

  std::shared_ptr<const dynlib::Cache> cachePtr = TRY(libraryCache());
  const dynlib::Cache& cache = *cachePtr;
  std::vector<std::string> programs = {JoinPath(B, "firefox")};
  // The bundle's own libraries are treated as programs: some are loaded at run time and not named
  // in firefox's headers, so their dependencies would otherwise be missed.
  for (std::string& so : TRY(globSorted(JoinPath(B, "*.so")))) programs.push_back(std::move(so));

  libraryWants w;
  // The bundle's directories begin the list, which also gives the helpers an entry to append ":"
  // to. containerExtra starts with a colon instead, because it is appended to a directory at the
  // end.
  w.hostSearch = B + ":" + join({B, "VeskBrowser", "Vesk"});
  std::string containerExtra = ":/usr/lib";
  w.names.assign(std::begin(kX11Libraries), std::end(kX11Libraries));
  appendRestrictedOpenGL(r, w);
  if (sb.EnablePulseAudio && audio) {
    auto libs = sandbox::appendRestrictedPulseAudio(r, cache);
    if (!libs) {
      log::Printf("sandbox: Failed to find PulseAudio libraries: {}", libs.error());
    } else {
      w.names.insert(w.names.end(), libs->names.begin(), libs->names.end());
      w.hostSearch += libs->hostSearchPath;
      containerExtra += libs->containerSearchPath;
    }
  }
  // Becomes true only if codecs are enabled and one was found; in all other cases the filter makes
  // the resolution fail on a codec library.
  bool codecsAllowed = false;
  if (sb.EnableAVCodec) {
    std::string codec = preferredCodec(cache);
    if (!codec.empty()) {
      w.names.push_back(codec);
      codecsAllowed = true;
    }
  }
  appendRestrictedGtk2(r, themePresent, w);
  auto ld = TRY(dynlib::FindLdSo(cache));
  // The last point at which names and search directories count: whatever is added to w after this
  // is not resolved.
  TRY(r.appendResolvedLibraries(ld, TRY(resolveClosure({cachePtr, programs, w.names, w.hostSearch, codecsAllowed}))));
  // Without PulseAudio this is
  // "/home/amnesia/cloistra/vesk-browser/Browser/VeskBrowser/Vesk:/usr/lib", the bundle's
  // directory being searched first.
  r.setenv("LD_LIBRARY_PATH", join({home, "VeskBrowser", "Vesk"}) + containerExtra);
  r.cmd = JoinPath(home, "firefox");
  r.cmdArgs = {"--class", "Vesk Browser", "-profile", profile};

  auto x = std::make_unique<x11::SandboxedX11>(
      TRY(x11::SandboxedX11::New(sb.Display, r.hostname, JoinPath(cfg.RuntimeDir, "xorg"))));
  r.setenv("DISPLAY", x->Display);
  r.dir("/tmp/.X11-unix");
  if (!x->Xauthority.empty()) {
    const std::string xa = JoinPath(r.homeDir, ".Xauthority");
    r.setenv("XAUTHORITY", xa);
    r.file(xa, x->Xauthority);
  }
  // Errors of the options added so far surface here, before the surrogate is started for a
  // container that could not run.
  TRY(r.err());
  TRY(x->LaunchSurrogate());
  browserLaunch launch(std::move(r), std::move(x));
  // Added only now because the socket exists once the surrogate listens. x was moved from, so the
  // surrogate is reached through the launch.
  launch.r.bind(launch.x11->Socket(), "/tmp/.X11-unix/X0");
  TRY(launch.r.err());
  return launch;
}

// Takes the launch by value, so it owns the surrogate on every path out of the function.
Result<std::shared_ptr<process::Process>> startVeskBrowser(browserLaunch launch) {
  auto proc = Start(launch.r);
  if (!proc) return Fail(proc.error());  // the launch's destructor closes the surrogate
  // Moving the pointer out leaves the launch's destructor nothing to close; the copy held by the
  // hook keeps the surrogate alive after this function returns.
  std::shared_ptr<x11::SandboxedX11> x(std::move(launch.x11));
  const auto started = Clock::now();
  // A plain pointer, because a shared one stored in the process's own hook would make the handle
  // keep itself alive.
  process::Process* p = proc->get();  // the hook runs while the handle is alive
  (*proc)->AddTermHook([x, p, started] {
    closeSurrogate(*x);
    // The handle's Wait reports success whatever happened; a browser that
    // dies at once would otherwise leave no trace of why.
    if (auto st = p->WaitStatus(); st && Clock::now() - started < kStartGrace) {
      log::Printf("sandbox: firefox exited at start: {}", describeWaitStatus(*st));
    }
  });
  return proc;
}

Result<std::shared_ptr<process::Process>> RunVeskBrowserWith(config::Config& cfg, const config::Manifest* manifest,
                                                             const surrogateSockets& sockets) {
  return startVeskBrowser(TRY(prepareVeskBrowser(cfg, manifest, sockets)));
}

Result<std::shared_ptr<process::Process>> RunVeskBrowser(config::Config& cfg, const config::Manifest* manifest,
                                                         vesk::Vesk& vesk) {
  // Control comes first, then SOCKS: both are plain strings, so a swap would compile and bind each
  // socket at the other's place.
  return RunVeskBrowserWith(cfg, manifest, {vesk.CtrlSurrogatePath(), vesk.SocksSurrogatePath()});
}

}  // namespace cloistra::containers

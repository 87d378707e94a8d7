/*
 * Lays out a throwaway home under /tmp with the browser bundle, a manifest and a launcher
 * configuration, and deletes it with the object. Make builds everything; DaemonSwitches and
 * SetHomepage then change files in that home's bundle, and Env or Enter hands the home to a child
 * process or to the test process itself. Bundle files may be hard links, so a file to be changed
 * is unlinked or replaced, not edited in place.
 */
#include "gtk/testutil/home.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/fsutil.h"

namespace cloistra::ui::testing {

namespace fs = std::filesystem;

// The object exists before the directory does, so an error return after `root` is set lets the
// destructor remove the half-built home.
Result<std::unique_ptr<InstalledHome>> InstalledHome::Make() {
  const std::string tree = CLOISTRA_TEST_FULL_BUNDLE_DIR;
  if (!FileExists(tree + "/Browser/firefox")) return Fail(Error("the full stand-in bundle (firefox-esr) is not built"));
  std::unique_ptr<InstalledHome> h(new InstalledHome);
  char tmpl[] = "/tmp/cloistra-desk-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail(ErrnoError("mkdtemp"));
  h->root = tmpl;
  h->data = h->root + "/.local/share/cloistra";
  h->bundle = h->data + "/vesk-browser";
  TRY(MkdirAll(h->root + "/run", 0700));
  TRY(MkdirAll(h->data, 0700));
  // Hard links where the system allows them (not to another user's files),
  // else copies: the tree is 300 MB.
  std::error_code ec;
  fs::copy(tree, h->bundle, fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
  if (ec) {
    // A failed linking run can leave part of the tree behind, so that is cleared before the plain
    // copy starts over.
    fs::remove_all(h->bundle, ec);
    ec.clear();
    fs::copy(tree, h->bundle, fs::copy_options::recursive, ec);
  }
  if (ec) return Fail(Errorf("copy the bundle: {}", ec.message()));
  // Each home's own daemon switches: never a link to the shared tree.
  fs::remove(h->bundle + "/Browser/VeskBrowser/Vesk/vesk.switches", ec);
  TRY(WriteFileAtomic(h->data + "/manifest.json",
                      R"({"version":"13.0.1","architecture":"linux64","channel":"release","locale":"en-US"})", 0600));
  TRY(MkdirAll(h->root + "/.config/cloistra", 0700));
  TRY(WriteFileAtomic(h->root + "/.config/cloistra/cloistra.json",
                      fmt::format(R"({{"channel":"release","locale":"en-US","lastUpdateCheck":{},"firstLaunch":false}})",
                                  std::time(nullptr)),
                      0600));
  return h;
}

InstalledHome::~InstalledHome() {
  std::error_code ec;
  fs::remove_all(root, ec);
}

Status InstalledHome::DaemonSwitches(const std::string& switches) const {
  return WriteFileAtomic(bundle + "/Browser/VeskBrowser/Vesk/vesk.switches", switches, 0644);
}

// Earlier preferences are kept and the two new lines go last; an unreadable user.js counts as
// empty. A second call adds another pair, and the browser takes the last value of a repeated
// preference.
Status InstalledHome::SetHomepage(const std::string& url) const {
  std::string userJs = bundle + "/Browser/VeskBrowser/Data/Browser/profile.default/user.js";
  std::string prefs = ReadFile(userJs).value_or("");
  // Replaced, not written through: it may be a hard link into the shared tree.
  std::error_code ec;
  fs::remove(userJs, ec);
  return WriteFileAtomic(userJs,
                         prefs + fmt::format("user_pref(\"browser.startup.homepage\", \"{}\");\n", url) +
                             "user_pref(\"browser.startup.page\", 1);\n",
                         0644);
}

std::vector<std::string> InstalledHome::Env(const std::string& display) const {
  return {"HOME=" + root, "XDG_RUNTIME_DIR=" + root + "/run", "DISPLAY=" + display, "PATH=/usr/bin:/bin",
          "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"};
}

// Splitting at the first '=' leaves later ones in the value. The XDG directories are unset so that
// their defaults under the new HOME apply.
void InstalledHome::Enter(const std::string& display) const {
  for (const std::string& e : Env(display)) {
    auto eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("VESK_CONTROL_PORT");
}

}  // namespace cloistra::ui::testing

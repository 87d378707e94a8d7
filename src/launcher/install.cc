#include "launcher/install.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "containers/containers.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "data/asset.h"
#include "download/client.h"
#include "installer/extract.h"
#include "installer/signature.h"
#include "launcher/common.h"

namespace cloistra::ui {

Status writeAutoconfigTo(const std::string& bundleDir) {
  struct File {
    const char* asset;
    const char* path;
  } files[] = {
      {"installer/autoconfig.js", "Browser/defaults/pref/autoconfig.js"},
      {"installer/mozilla.cfg", "Browser/mozilla.cfg"},
  };
  for (const File& f : files) {
    std::string text = TRY(data::Asset(f.asset));
    std::string path = JoinPath(bundleDir, f.path);
    // After an update the tree was the updater container's to write: a link
    // on the way is refused, and one at the name itself is replaced instead
    // of written through to a file of the user's.
    const std::string_view rel = f.path;
    TRY(containers::checkBundlePath(bundleDir, JoinPath(bundleDir, rel.substr(0, rel.rfind('/')))));
    TRY(containers::removeUnlessRegular(path));
    TRY(WriteFileAtomic(path, text, 0600));
    // A replaced file would keep the mode it had; these are always 0600.
    if (::chmod(path.c_str(), 0600) != 0) return Fail(ErrnoError("chmod " + path));
  }
  return {};
}

Status writeAutoconfig(const config::Config& cfg) { return writeAutoconfigTo(cfg.BundleInstallDir); }

namespace {

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A download left task.Err set: that is the step's outcome.
Status downloaded(const async::Async& task) {
  if (task.Err) return Fail(*task.Err);
  return {};
}

}  // namespace

void Common::DoInstall(async::Async& task) {
  installSteps(task);
  (void)task.Done.TrySend(true);
}

void Common::installSteps(async::Async& task) {
  workScope scope(*this, task);
  task.Err.reset();
  if (scope.late()) {
    task.Err = async::ErrCanceled;
    return;
  }
  log::Print("install: Starting.");
  Status s = [&]() -> Status {
    if (vesk) {
      log::Print("install: Shutting down old vesk.");
      vesk->Shutdown();
      vesk.reset();
    }
    TRY(launchVesk(task, true));
    // Through the daemon when there is one, else straight to the servers.
    std::optional<download::SocksProxy> socks;
    if (auto d = getVeskDialFunc()) {
      socks = std::move(*d);
    } else if (!d.error().Is(vesk::ErrVeskNotRunning)) {
      return Fail(d.error());
    }
    download::Client client = download::newHPKPDownloadClient(socks);

    log::Print("install: Checking available downloads.");
    task.Progress("Checking available downloads.");
    const auto& urls = vesk ? installer::installURLs().DownloadsKerrows : installer::installURLs().DownloadsURLs;
    auto it = urls.find(Cfg->Channel);
    if (it == urls.end() || it->second.empty()) return Fail(Error("unable to find downloads URL"));
    log::Printf("install: Metadata URL: {}", it->second);
    std::string listing = download::Download(task, client, it->second, nullptr, download::kMaxMetadataSize);
    TRY(downloaded(task));
    installer::DownloadsListing dl = TRY(installer::GetDownloadsEntry(*Cfg, listing));
    const std::int64_t checkedAt = unixNow();

    log::Printf("install: Version: {} Downloads: {{{} {}}}", dl.Version, dl.Entry.Sig, dl.Entry.Binary);
    log::Printf("install: Downloading {}", dl.Entry.Binary);
    task.Progress("Downloading Vesk Browser.");
    std::string bundle = download::Download(task, client, dl.Entry.Binary, [&](const std::string& eta) {
      task.Progress(fmt::format("Downloading Vesk Browser: {}", eta));
    });
    TRY(downloaded(task));

    log::Printf("install: Downloading {}", dl.Entry.Sig);
    task.Progress("Downloading Vesk Browser PGP Signature.");
    std::string sig = download::Download(task, client, dl.Entry.Sig, nullptr, download::kMaxMetadataSize);
    TRY(downloaded(task));

    log::Print("install: Validating Vesk Browser PGP Signature.");
    task.Progress("Validating Vesk Browser PGP Signature.");
    TRY(installer::ValidatePGPSignature(installer::AsBytes(bundle), sig));

    log::Print("install: Installing Vesk Browser.");
    task.Progress("Installing Vesk Browser.");
    // The new tree is finished (preference overrides written) beside the
    // installed one and swapped in whole: a failure, a cancel or a kill up
    // to the swap leaves the old installation and its manifest working.
    Status x = installer::ExtractBundle(Cfg->BundleInstallDir, installer::AsBytes(bundle), task.Cancel,
                                        [&](const std::string& tree) {
                                          task.PostToUI(false);
                                          return writeAutoconfigTo(tree);
                                        });
    if (!x) {
      if (x.error().Is(installer::ErrExtractionCanceled)) return Fail(async::ErrCanceled);
      return x;
    }
    bundle = std::string();  // the tree is in place; the archive's memory can go
    // The old daemon state belongs to the bundle that was just replaced.
    std::error_code ignored;
    std::filesystem::remove_all(Cfg->VeskDataDir, ignored);

    auto m = std::make_unique<config::Manifest>(Cfg->ManifestPath());
    m->Version = dl.Version;
    m->Architecture = Cfg->Architecture;
    m->Channel = Cfg->Channel;
    m->Locale = Cfg->Locale;
    m->MarkDirty();
    Manif = std::move(m);
    TRY(Manif->Sync());

    Cfg->SetLastUpdateCheck(checkedAt);
    Cfg->SetForceUpdate(false);
    Cfg->SetFirstLaunch(true);
    return Cfg->Sync();
  }();
  if (!s) task.Err = s.error();
  (void)task.Cancel.TryRecv();
  if (task.Err) {
    log::Printf("install: Failing with error: {}", *task.Err);
  } else {
    log::Print("install: Complete.");
  }
}

}  // namespace cloistra::ui

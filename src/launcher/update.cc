// The update workflow: asking the update service, fetching and checking one
// update archive, and applying it with the bundle's updater in its container.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "core/log.h"
#include "download/client.h"
#include "installer/signature.h"
#include "launcher/common.h"
#include "launcher/install.h"
#include "launcher/update.h"
#include "containers/containers.h"

namespace cloistra::ui {
namespace {

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Turns each pair of hex digits, in either case, into one raw byte with the high digit first: "4a"
// becomes 4 << 4 | 10 = 74. The length is checked up front, so reading s[i + 1] stays in range.
Result<std::string> decodeHex(std::string_view s) {
  if (s.size() % 2 != 0) return Fail(Error("encoding/hex: odd length hex string"));
  std::string out;
  out.reserve(s.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); i += 2) {
    int hi = nibble(s[i]), lo = nibble(s[i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits of a pair are bad, the first one is reported.
      unsigned char bad = static_cast<unsigned char>(hi < 0 ? s[i] : s[i + 1]);
      return Fail(Errorf("encoding/hex: invalid byte: U+{:04X}", bad));
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string patchText(const installer::Patch& p) {
  return fmt::format("{{{} {} {} {} {}}}", p.Url, p.HashFunction, p.HashValue, p.Size, p.Type);
}

}  // namespace

Status CheckUpdateArchive(const installer::UpdateEntry& entry, const installer::Patch& patch, std::string_view mar) {
  // The sign is tested before the cast, which would turn -1 into a huge unsigned value. A wrong
  // length is refused here, before any hashing or signature work.
  if (patch.Size < 0 || mar.size() != static_cast<std::uint64_t>(patch.Size)) {
    return Fail(Error("downloaded patch size does not match patch metadata"));
  }
  auto want = decodeHex(patch.HashValue);
  if (!want) return Fail(Wrapf(want.error(), "failed to decode HashValue: {}", want.error()));
  if (patch.HashFunction != "SHA512") return Fail(Errorf("unsupported hash function: '{}'", patch.HashFunction));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(mar.data(), mar.size(), md, &len, EVP_sha512(), nullptr);
  // Raw bytes are compared, not hex text, so the letter case of HashValue does not matter. The
  // view's length counts too: a digest cut short in the metadata does not match.
  if (std::string_view(reinterpret_cast<const char*>(md), len) != *want) {
    return Fail(Error("downloaded hash does not match patch metadata"));
  }
  TRY(installer::VerifyVeskBrowserMAR(installer::AsBytes(mar)));
  // The signature covers the version the archive installs: an older signed
  // archive replayed under a newer description must not pass for it.
  auto info = TRY(installer::ReadMARProductInfo(installer::AsBytes(mar)));
  // Reading can succeed and still find no product information; that case is separate from the read
  // error TRY passes on.
  if (!info) return Fail(Error("update archive names no version"));
  auto same = config::bundleVersionCompare(info->version, entry.AppVersion);
  // Versions that cannot be compared are refused just like versions that differ.
  if (!same || *same != 0) {
    return Fail(Errorf("update archive is for version '{}', not '{}'", info->version, entry.AppVersion));
  }
  return {};
}

// An empty result has two meanings, told apart by task.Err: if it is set the check failed or was
// cancelled, if it is clear the installed bundle is current. Unlike FetchUpdate, this does not
// start vesk but fails when it is not running.
std::optional<installer::UpdateEntry> Common::CheckUpdate(async::Async& task) {
  log::Print("update: Checking for updates.");
  task.Progress("Checking for updates.");
  auto fail = [&](const Error& e) {
    task.Err = e;
    return std::nullopt;
  };
  if (!vesk) return fail(vesk::ErrVeskNotRunning);
  auto dial = getVeskDialFunc();
  if (!dial) return fail(dial.error());
  download::Client client = download::newHPKPDownloadClient(*dial);

  std::vector<std::string> urls;
  // Both forms of the URL are gathered, the kerrow one first. One that cannot be built is only
  // logged, so a single usable URL is enough to go on.
  for (bool kerrow : {true, false}) {
    auto u = installer::UpdateURL(*Manif, kerrow);
    if (!u) {
      log::Printf("update: Failed to get update URL (kerrow: {}): {}", kerrow, u.error());
      continue;
    }
    urls.push_back(*u);
  }
  if (urls.empty()) {
    log::Print("update: Failed to find any update URLs");
    return fail(Error("failed to find any update URLs"));
  }

  std::optional<installer::UpdateEntry> entry;
  // Kept apart from entry, because a valid answer may carry no entry when there is nothing to
  // install. Testing entry alone would make that look as if every URL had failed.
  bool found = false;
  for (const std::string& url : urls) {
    log::Printf("update: Metadata URL: {}", url);
    // Download reports failure through task.Err, so an error left by the previous URL would be
    // taken for this one's.
    task.Err.reset();
    std::string body = download::Download(task, client, url, nullptr, download::kMaxMetadataSize);
    if (task.Err) {
      // Cancelling ends the whole check instead of moving on to the next URL, and Err stays set
      // for the caller.
      if (task.Err->Is(async::ErrCanceled)) return std::nullopt;
      log::Printf("update: Metadata download failed: {}", *task.Err);
      continue;
    }
    auto parsed = installer::GetUpdateEntry(body);
    if (!parsed) {
      task.Err = parsed.error();
      log::Printf("update: Metadata parse failed: {}", parsed.error());
      continue;
    }
    entry = std::move(*parsed);
    found = true;
    break;
  }
  if (!found) return fail(Error("failed to download update metadata"));

  const std::int64_t checkedAt = unixNow();
  if (entry) {
    // A refused version returns before the config is touched: it neither sets the force flag nor
    // counts as a check made.
    if (!Manif->BundleUpdateVersionValid(entry->AppVersion)) {
      log::Printf("update: Update server provided a downgrade: '{}'", entry->AppVersion);
      return fail(Errorf("update server provided a downgrade: '{}'", entry->AppVersion));
    }
    log::Print("update: Installed bundle needs updating.");
    // Saved together with the check time below. doUpdate clears it only after the manifest has
    // recorded the new version, so it stays set through a failed update.
    Cfg->SetForceUpdate(true);
  } else {
    log::Print("update: Installed bundle is current.");
    Cfg->SetForceUpdate(false);
  }
  Cfg->SetLastUpdateCheck(checkedAt);
  if (auto s = Cfg->Sync(); !s) return fail(s.error());
  task.Err.reset();
  return entry;
}

std::optional<std::string> Common::FetchUpdate(async::Async& task, const installer::UpdateEntry& entry,
                                               const installer::Patch& patch) {
  auto fail = [&](const Error& e) {
    task.Err = e;
    return std::nullopt;
  };
  // The download goes through vesk's dial function. doUpdate shuts vesk down before applying an
  // archive, so when a partial one fails to apply, the fetch of the complete one starts it again
  // here.
  if (!vesk) {
    if (!launchVesk(task, false)) return std::nullopt;
  }
  auto dial = getVeskDialFunc();
  if (!dial) return fail(dial.error());

  log::Printf("update: Downloading {}", patchText(patch));
  task.Progress("Downloading Vesk Browser Update.");
  download::Client client = download::newHPKPDownloadClient(*dial);
  // The description says how large the archive is: nothing beyond that is
  // worth receiving. Its claim only narrows the bound every download has; a
  // description claiming more would otherwise have the whole body held in
  // memory before the size and digest checks could refuse it.
  std::uint64_t cap = download::kMaxDownloadSize;
  // A Size of 5000 caps the download at 5000 bytes. Zero or a negative Size leaves the general
  // bound, and CheckUpdateArchive refuses a negative one afterwards.
  if (patch.Size > 0) cap = std::min(cap, static_cast<std::uint64_t>(patch.Size));
  std::string mar = download::Download(
      task, client, patch.Url,
      [&](const std::string& eta) { task.Progress(fmt::format("Downloading Vesk Browser Update: {}", eta)); }, cap);
  if (task.Err) return std::nullopt;

  log::Print("update: Validating Vesk Browser Update.");
  task.Progress("Validating Vesk Browser Update.");
  if (auto s = CheckUpdateArchive(entry, patch, mar); !s) return fail(s.error());
  return mar;
}

// Finds the entry, tries its archives in turn, records the new version and relaunches vesk. The
// work sits in a lambda returning Status so that every early return and TRY ends at the one place
// below that sets task.Err and restores the check time.
void Common::doUpdate(async::Async& task) {
  // A check that found an update the workflow then failed to apply must
  // not count: the next launch asks again.
  const std::int64_t lastCheck = Cfg->LastUpdateCheck;
  // Set as soon as RunUpdate succeeds. A later failure, such as the manifest not saving, is still
  // reported but no longer puts the check time back.
  bool applied = false;
  Status s = [&]() -> Status {
    std::optional<installer::UpdateEntry> entry;
    if (PendingUpdate && !Cfg->NeedsUpdateCheck()) {
      entry = PendingUpdate;
    } else {
      entry = CheckUpdate(task);
      if (task.Err) return Fail(*task.Err);
      if (!entry) return {};
    }
    // Dropped before the first attempt, so a failed update is not repeated from the same stored
    // entry.
    PendingUpdate.reset();

    // The pointers refer into entry->Patch, so entry must stay unchanged while this map is in use.
    std::map<std::string, const installer::Patch*> byType;
    for (const installer::Patch& p : entry->Patch) {
      // emplace keeps the first patch of a type and reports false for a second. Without this
      // error, the order of the list would decide which one is used.
      if (!byType.emplace(p.Type, &p).second) return Fail(Errorf("duplicate patch entry for kind: '{}'", p.Type));
    }

    std::vector<std::string> order;
    // The complete archive is the fallback for the partial one. Once a partial has failed to
    // apply, later runs go straight to the complete one until an update succeeds.
    if (!Cfg->SkipPartialUpdate) order.push_back("partial");
    order.push_back("complete");
    // Counts the kinds the entry offers, even if their download fails, so that the final error can
    // tell "nothing suitable" from "everything failed".
    int attempts = 0;
    for (const std::string& type : order) {
      auto it = byType.find(type);
      if (it == byType.end()) continue;
      ++attempts;
      task.Err.reset();
      auto mar = FetchUpdate(task, *entry, *it->second);
      if (!mar) {
        if (task.Err && task.Err->Is(async::ErrCanceled)) return Fail(*task.Err);
        log::Printf("update: Failed to fetch update: {}", task.Err ? *task.Err : Error("no archive"));
        continue;
      }
      // Only now, since the fetch needed vesk for its download. The reset also lets a further
      // FetchUpdate see that it must launch vesk again.
      if (vesk) {
        log::Print("update: Shutting down old vesk.");
        vesk->Shutdown();
        vesk.reset();
      }
      log::Print("update: Updating Vesk Browser.");
      task.Progress("Updating Vesk Browser.");
      task.PostToUI(false);
      Status r = containers::RunUpdate(*Cfg, *mar);
      if (r) {
        applied = true;
        break;
      }
      log::Printf("update: Failed to apply update: {}", r.error());
      if (type == "partial") {
        // Only a failed apply sets this, not a failed download. It is saved at once, so it holds
        // even if the complete archive fails too.
        Cfg->SetSkipPartialUpdate(true);
        TRY(Cfg->Sync());
      }
      task.PostToUI(true);
    }
    if (!applied) {
      if (attempts == 0) return Fail(Error("no suitable MAR file found"));
      return Fail(Error("failed to apply all possible MAR files"));
    }
    task.Err.reset();
    TRY(writeAutoconfig(*Cfg));
    // The manifest is saved before the force flag is cleared: if saving fails, TRY returns with
    // the flag still set.
    Manif->SetVersion(entry->AppVersion);
    TRY(Manif->Sync());
    Cfg->SetForceUpdate(false);
    Cfg->SetSkipPartialUpdate(false);
    TRY(Cfg->Sync());
    task.PostToUI(true);

    if (!Cfg->UseSystemVesk) {
      log::Print("launch: Reconnecting to the Vesk network.");
      task.Progress("Reconnecting to the Vesk network.");
    }
    return launchVesk(task, false);
  }();
  if (!s) {
    task.Err = s.error();
    // CheckUpdate may have stored a new time during this run. If it was 1000 before, became 5000
    // and no archive could be applied, 1000 is written back.
    if (!applied && Cfg->LastUpdateCheck != lastCheck) {
      Cfg->SetLastUpdateCheck(lastCheck);
      (void)Cfg->Sync();
    }
  } else {
    task.Err.reset();
  }
}

}  // namespace cloistra::ui

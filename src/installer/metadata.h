// Release metadata of the update service: the embedded endpoint table, the
// downloads listing (JSON) and the update description (XML). Parsing is pure;
// nothing here fetches.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"

namespace cloistra::installer {

// Where the update service answers, each table keyed by channel ("release",
// "alpha"). Downloads* are full listing URLs, Update* the bases of the update
// descriptions (no trailing "/"); *Kerrows are the plain-HTTP addresses
// reached through the anonymity network.
struct InstallURLs {
  std::map<std::string, std::string> DownloadsURLs;
  std::map<std::string, std::string> DownloadsKerrows;
  std::map<std::string, std::string> UpdateURLs;
  std::map<std::string, std::string> UpdateKerrows;
};

// The table's keys match the fields without regard to case; channel names
// are taken as they are.
Result<InstallURLs> ParseInstallURLs(std::string_view json);

// The deployment's endpoint table, read from the embedded "installer/urls.json"
// on first use; a missing or malformed table stops the program.
const InstallURLs& installURLs();

struct DownloadsEntry {
  std::string Sig;     // URL of the detached armoured signature
  std::string Binary;  // URL of the bundle archive
};

struct DownloadsListing {
  std::string Version;
  DownloadsEntry Entry;
};

// Picks the entry for one architecture and locale out of a downloads listing.
// Keys of the records match without regard to case, architecture and locale
// names exactly. Errors: the parser's, "no downloads for architecture: %v",
// "no downloads for locale: %v".
Result<DownloadsListing> GetDownloadsEntry(std::string_view architecture, std::string_view locale,
                                           std::string_view data);
// The same for the configuration's architecture and locale.
Result<DownloadsListing> GetDownloadsEntry(const config::Config& cfg, std::string_view data);

// The address of the update description for the installed bundle of
// `manifest` (channel, architecture "linux32" or "linux64", version,
// locale), from `urls` or from the embedded table. A channel without a base
// gives an address starting with "/". Error: "unsupported architecture for
// update: %v".
Result<std::string> UpdateURL(const InstallURLs& urls, const config::Manifest& manifest, bool useKerrow);
Result<std::string> UpdateURL(const config::Manifest& manifest, bool useKerrow);

struct Patch {
  std::string Url;
  std::string HashFunction;
  std::string HashValue;
  std::int64_t Size = 0;
  std::string Type;
};

struct UpdateEntry {
  std::string Type;
  std::string DisplayVersion;
  std::string AppVersion;
  std::string PlatformVersion;
  std::string BuildID;
  std::string DetailsURL;
  std::string Actions;
  std::string OpenURL;
  std::vector<::cloistra::installer::Patch> Patch;  // in document order
};

// The one update an update description offers, nullopt when it offers none.
// Attribute names match exactly; missing attributes stay empty or 0. Errors:
// the parser's, "more than one update listed in XML file".
Result<std::optional<UpdateEntry>> GetUpdateEntry(std::string_view data);

}  // namespace cloistra::installer

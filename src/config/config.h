// The user's configuration and the installed bundle's manifest: two small
// JSON records, written only when a setter changed something.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace cloistra::config {

inline constexpr std::array<const char*, 3> VeskProxyTypes = {"SOCKS 4", "SOCKS 5", "HTTP(S)"};

class Config;

// Daemon options: upstream proxy and bridges. Fields are read directly and
// changed through the setters, which mark the configuration dirty only when
// the value differs.
class Vesk {
 public:
  std::string CtrlPassword;  // in memory only, new for every daemon start
  bool UseProxy = false;
  std::string ProxyType;
  std::string ProxyAddress;
  std::string ProxyPort;
  std::string ProxyUsername;
  std::string ProxyPassword;
  bool UseBridges = false;
  std::string InternalBridgeType;
  std::int64_t InternalBridgeSeed = 0;
  bool UseCustomBridges = false;
  std::string CustomBridges;

  void SetUseProxy(bool v);
  void SetProxyType(std::string v);
  void SetProxyAddress(std::string v);
  void SetProxyPort(std::string v);
  void SetProxyUsername(std::string v);
  void SetProxyPassword(std::string v);
  void SetUseBridges(bool v);
  void SetInternalBridgeType(std::string v);
  void SetInternalBridgeSeed(std::int64_t v);
  void SetCustomBridges(std::string v);
  void SetUseCustomBridges(bool v);

 private:
  friend class Config;
  template <class T>
  void set(T& field, T v);
  Config* cfg_ = nullptr;
};

// Container options.
class Sandbox {
 public:
  std::string Display;
  bool EnablePulseAudio = false;
  bool EnableAVCodec = false;
  bool EnableCircuitDisplay = false;
  bool EnableAmnesiacProfileDirectory = false;
  std::string DesktopDir;
  std::string DownloadsDir;

  void SetDisplay(std::string v);
  void SetEnablePulseAudio(bool v);
  void SetEnableAVCodec(bool v);
  void SetEnableCircuitDisplay(bool v);
  void SetEnableAmnesiacProfileDirectory(bool v);
  void SetDownloadsDir(std::string v);
  void SetDesktopDir(std::string v);

 private:
  friend class Config;
  template <class T>
  void set(T& field, T v);
  Config* cfg_ = nullptr;
};

class Config {
 public:
  std::string Architecture = "linux64";
  std::string Channel;
  std::string Locale;
  std::int64_t LastUpdateCheck = 0;
  bool ForceUpdate = false;
  bool SkipPartialUpdate = false;
  config::Vesk Vesk;
  config::Sandbox Sandbox;
  bool FirstLaunch = false;
  std::string LastVersion;

  // Computed at load, never saved.
  bool UseSystemVesk = false;
  std::string SystemVeskControlNet;
  std::string SystemVeskControlAddr;
  std::string RuntimeDir;
  std::string UserDataDir;
  std::string BundleInstallDir;
  std::string VeskDataDir;
  std::string ConfigDir;
  bool ConfigVersionChanged = false;

  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  void SetChannel(std::string v);
  void SetLocale(std::string v);
  void SetFirstLaunch(bool v);
  void SetLastUpdateCheck(std::int64_t v);
  void SetForceUpdate(bool v);
  void SetSkipPartialUpdate(bool v);

  // Writes the file when something changed; a failed write keeps the record dirty.
  Status Sync();
  // Forgets unsaved changes (the user cancelled a dialog).
  void ResetDirty() { isDirty_ = false; }
  bool IsDirty() const { return isDirty_; }
  // Clears the shared directories that no longer exist.
  void Sanitize();
  // Removes the temporaries a killed run left beside the configuration and
  // the manifest. Only the one running instance may call it.
  void RemoveStaleTemporaries() const;
  // More than two hours since the last check, or the clock went back.
  bool NeedsUpdateCheck() const;
  bool NeedsUpdateCheckAt(std::int64_t now) const;

  const std::string& Path() const { return path_; }
  const std::string& ManifestPath() const { return manifestPath_; }

  // The file's bytes as Sync writes them.
  std::string Encode() const;
  // Decodes a file's bytes into this record (keys matched ignoring case).
  Status Decode(std::string_view json);

 private:
  friend class Vesk;
  friend class Sandbox;
  friend Result<std::unique_ptr<Config>> New(const std::string& version);
  void markDirty() { isDirty_ = true; }
  template <class T>
  void set(T& field, T v);

  bool isDirty_ = false;
  std::string path_;
  std::string manifestPath_;
};

// Builds and loads the configuration from the environment and the file.
// `version` is the launcher's version text; a differing "lastVersion" in the
// file sets ConfigVersionChanged.
Result<std::unique_ptr<Config>> New(const std::string& version);

class Manifest {
 public:
  std::string Version;
  std::string Architecture;
  std::string Channel;
  std::string Locale;

  Manifest() = default;
  explicit Manifest(std::string path) : path_(std::move(path)) {}

  void SetVersion(std::string v);
  Status Sync();
  // Deletes the manifest file; a failure is ignored.
  void Purge();
  // The installed version is v or newer.
  bool BundleVersionAtLeast(std::string_view v) const;
  // v is strictly newer than the installed version.
  bool BundleUpdateVersionValid(std::string_view v) const;

  std::string Encode() const;
  Status Decode(std::string_view json);
  const std::string& Path() const { return path_; }
  bool IsDirty() const { return isDirty_; }
  void MarkDirty() { isDirty_ = true; }

 private:
  bool isDirty_ = false;
  std::string path_;
};

// Loads the manifest (moving a legacy one out of the configuration
// directory first); nullptr when nothing is installed.
Result<std::unique_ptr<Manifest>> LoadManifest(const Config& cfg);

// Reads a control-port address: a bare port number, "tcp://host:port" or
// "unix:///path". Returns (network, address).
Result<std::pair<std::string, std::string>> ParseControlPortString(std::string_view text);

// ParseControlPortString for an address about to be dialled: a TCP host must
// be a loopback literal. Every control address goes through it, wherever it
// comes from. Errors: "invalid control port: ..." wrapping the parser's,
// "non-loopback control port: HOST".
Result<std::pair<std::string, std::string>> CheckedControlAddress(std::string_view text);

// The check of CheckedControlAddress on an address already parsed, for the
// last step before a dial.
Status CheckControlAddress(std::string_view network, std::string_view address);

struct BundleVersion {
  std::array<int, 4> parts{};  // the fourth is negated for alpha versions
  bool alpha = false;
};
Result<BundleVersion> bundleVersionParse(std::string_view text);
// -1 when a is older than b, 0 when equal, 1 when newer.
Result<int> bundleVersionCompare(std::string_view a, std::string_view b);

}  // namespace cloistra::config

/*
 * Moves values between the dialog's form and the configuration, and decides what may be stored.
 * FormFromConfig fills a form; StoreConfigForm trims, checks and sets the values step by step;
 * ApplyConfigForm saves only once all of that has succeeded. Address, port and bridge text are
 * checked before their setters run, while the credentials are stored before their pairing is
 * checked.
 */
#include "launcher/config_form.h"

#include <arpa/inet.h>

#include <string_view>

#include "launcher/bridges.h"

namespace cloistra::ui {
namespace {

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  // Text of blanks alone must leave here: substr with npos as its start would throw.
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  // e is the index of the last character kept, hence the + 1: for " u " both b and e are 1 and the
  // length is 1.
  return std::string(s.substr(b, e - b + 1));
}

bool isAddressLiteral(const std::string& s) {
  // Sixteen bytes hold an IPv6 address, the larger of the two. inet_pton looks up no names and
  // takes no brackets, so "localhost" and "[::1]" both fail.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Port 0 is no port a proxy listens on; the daemon would refuse it later,
// so it is refused here with the same message as any other bad port.
bool isPort(const std::string& s) {
  // Five digits give at most 99999, so v cannot overflow. Leading zeros count towards the length:
  // "00080" passes, "000080" does not.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  return v >= 1 && v <= 65535;
}

}  // namespace

ConfigForm FormFromConfig(const config::Config& cfg) {
  const auto& v = cfg.Vesk;
  const auto& s = cfg.Sandbox;
  ConfigForm f;
  f.useProxy = v.UseProxy;
  // The fallbacks here and for the bridge type exist only in the form; cfg gets them when the form
  // is stored.
  f.proxyType = v.ProxyType.empty() ? config::VeskProxyTypes[0] : v.ProxyType;
  f.proxyAddress = v.ProxyAddress;
  f.proxyPort = v.ProxyPort;
  f.proxyUsername = v.ProxyUsername;
  f.proxyPassword = v.ProxyPassword;
  f.useBridges = v.UseBridges;
  f.internalBridgeType = v.InternalBridgeType.empty() ? "quenn" : v.InternalBridgeType;
  f.useCustomBridges = v.UseCustomBridges;
  f.customBridges = v.CustomBridges;
  f.pulseAudio = s.EnablePulseAudio;
  f.avCodec = s.EnableAVCodec;
  f.circuitDisplay = s.EnableCircuitDisplay;
  f.amnesiacProfile = s.EnableAmnesiacProfileDirectory;
  f.display = s.Display;
  f.downloadsDir = s.DownloadsDir;
  f.desktopDir = s.DesktopDir;
  return f;
}

bool ShowAdvanced(const config::Config& cfg, bool advancedOption) {
  const auto& s = cfg.Sandbox;
  return s.EnableAmnesiacProfileDirectory || !s.Display.empty() || !s.DownloadsDir.empty() ||
         !s.DesktopDir.empty() || advancedOption;
}

Status StoreConfigForm(config::Config& cfg, ConfigForm& f) {
  auto& v = cfg.Vesk;
  v.SetUseProxy(f.useProxy);
  v.SetProxyType(f.proxyType);

  std::string addr = trim(f.proxyAddress);
  // An empty address or port is no error; it switches the proxy off further down.
  if (!addr.empty() && !isAddressLiteral(addr)) return Fail(Errorf("Malformed proxy address: '{}'", addr));
  v.SetProxyAddress(addr);
  std::string port = trim(f.proxyPort);
  if (!port.empty() && !isPort(port)) return Fail(Errorf("Malformed proxy port: '{}'", port));
  v.SetProxyPort(port);

  // SOCKS 4 has no credentials.
  if (v.ProxyType == "SOCKS 4") {
    // Emptied before the pairing check, so a leftover user name without a password cannot make a
    // SOCKS 4 form fail.
    f.proxyUsername.clear();
    f.proxyPassword.clear();
  }
  std::string user = trim(f.proxyUsername), pass = trim(f.proxyPassword);
  v.SetProxyUsername(user);
  v.SetProxyPassword(pass);
  // Overrides the value set from the form at the top; f.useProxy itself keeps the user's choice.
  if (addr.empty() || port.empty()) v.SetUseProxy(false);
  // Compares the trimmed values, so a password of blanks alone counts as missing.
  if (user.empty() != pass.empty()) return Fail(Error("Both a proxy username and password must be specified."));

  v.SetUseBridges(f.useBridges);
  v.SetInternalBridgeType(f.internalBridgeType);
  v.SetUseCustomBridges(f.useCustomBridges);
  // Checked even while custom bridges are off, so what is kept is always valid.
  std::string bridges = TRY(ValidateBridgeLines(f.customBridges));
  v.SetCustomBridges(bridges);

  auto& s = cfg.Sandbox;
  s.SetEnablePulseAudio(f.pulseAudio);
  s.SetEnableAVCodec(f.avCodec);
  s.SetEnableCircuitDisplay(f.circuitDisplay);
  s.SetEnableAmnesiacProfileDirectory(f.amnesiacProfile);
  // Only the display is trimmed here; the two directories are stored exactly as entered.
  s.SetDisplay(trim(f.display));
  s.SetDownloadsDir(f.downloadsDir);
  s.SetDesktopDir(f.desktopDir);
  return {};
}

Status ApplyConfigForm(config::Config& cfg, ConfigForm& f) {
  TRY(StoreConfigForm(cfg, f));
  return cfg.Sync();
}

}  // namespace cloistra::ui

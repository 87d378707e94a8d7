/*
 * Builds the launcher's persistent configuration and the manifest of the installed bundle, and
 * validates control-port addresses and bundle versions. New works out the directories from the
 * environment, loads the saved JSON over the defaults and leaves the record dirty where it differs
 * from the file; setters mark later changes and Sync writes them back. The nested Vesk and Sandbox
 * records keep no dirty flag but report to the Config that owns them. Field tables drive both
 * encoding and decoding, with Fields doing the type checks. LoadManifest needs a finished Config,
 * since it takes its paths from there. The version comparison at the end decides which bundle
 * updates the manifest accepts.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "core/fsutil.h"
#include "core/text.h"

namespace cloistra::config {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Both files are a few hundred bytes; a bound keeps a wrong path (a link to
// a device, a huge file) from eating memory at start-up.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Matches a key exactly if the object has it, else ignoring letter case, so
// files written by hand with other capitalisation still load.
const json* findKey(const json& obj, std::string_view key) {
  // The exact match is tried first, so with both "Locale" and "locale" present the correctly
  // spelled key wins. The pointer leads into obj and is good only as long as that document lives.
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFoldASCII(i.key(), key)) return &*i;
  }
  return nullptr;
}

// Callers deal with null before asking, because here it would fall into the default case and be
// reported as "number".
const char* jsonKind(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

// Reads the fields of one JSON object; a value of the wrong type is an error,
// null leaves the default, an absent key too.
class Fields {
 public:
  // Keeps a reference to obj, not a copy, so the parsed document must outlive the reader. The
  // context is a prefix for error texts: "vesk." with key "useProxy" is reported as vesk.useProxy.
  Fields(const json& obj, std::string ctx) : obj_(obj), ctx_(std::move(ctx)) {}

  Status get(std::string_view key, std::string& out) const {
    const json* v = findKey(obj_, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) return mismatch(*v, key, "string");
    out = v->get<std::string>();
    return {};
  }
  Status get(std::string_view key, bool& out) const {
    const json* v = findKey(obj_, key);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_boolean()) return mismatch(*v, key, "bool");
    out = v->get<bool>();
    return {};
  }
  Status get(std::string_view key, std::int64_t& out) const {
    const json* v = findKey(obj_, key);
    if (v == nullptr || v->is_null()) return {};
    // The library stores non-negative integers as unsigned, so 9223372036854775808 would turn
    // negative on conversion; it is refused here, while 9223372036854775807 still passes. A
    // fraction such as 1.5 is a number but no integer and gets the error below.
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) {
      out = v->get<std::int64_t>();
      return {};
    }
    if (v->is_number()) return Fail(Errorf("json: cannot unmarshal number {} into field {}{} of type int64", v->dump(), ctx_, key));
    return mismatch(*v, key, "int64");
  }
  // The sub-object under `key`, or nullptr when absent or null.
  Result<const json*> object(std::string_view key) const {
    // Absent and null both yield a successful nullptr, so callers must test the pointer as well as
    // the result.
    const json* v = findKey(obj_, key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) return Fail(Errorf("json: cannot unmarshal {} into field {}{} of type object", jsonKind(*v), ctx_, key));
    return v;
  }

 private:
  Status mismatch(const json& v, std::string_view key, const char* want) const {
    return Fail(Errorf("json: cannot unmarshal {} into field {}{} of type {}", jsonKind(v), ctx_, key, want));
  }
  const json& obj_;
  std::string ctx_;
};

// Parses the top level; Result holds nullptr for a JSON null (nothing to load).
Result<json> parseObject(std::string_view text, const char* what) {
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // Syntax errors and numbers out of range alike: the file stays as it is.
    // Keep the position of the fault, drop the library's own tag.
    std::string msg = e.what();
    // Exception texts begin with a bracketed tag ending in "] "; what follows it, with line and
    // column, is kept. A text without that mark is passed on whole.
    auto pos = msg.find("] ");
    return Fail(Errorf("invalid JSON: {}", pos == std::string::npos ? msg : msg.substr(pos + 2)));
  }
  // Null gets through on purpose: both Decode methods treat it as a file with nothing in it and
  // keep their defaults.
  if (!doc.is_object() && !doc.is_null()) return Fail(Errorf("json: cannot unmarshal {} into value of type {}", jsonKind(doc), what));
  return doc;
}

// An indent of -1 writes everything on one line. The replace handler puts U+FFFD in place of
// invalid UTF-8; the strict default would throw, and a directory name may hold arbitrary bytes.
std::string dump(const ordered& j) { return j.dump(-1, ' ', false, ordered::error_handler_t::replace); }

// An unset or empty HOME falls back to the user database. The directory points into the local
// buffer, so it must be returned as a string copy. An empty result means no home was found, which
// xdgHome turns into an error.
std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_dir != nullptr) return res->pw_dir;
  return "";
}

// A non-empty variable is taken as it stands, with nothing appended; only the fallback is joined
// to the home directory.
Result<std::string> xdgHome(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v != nullptr && *v != '\0') return std::string(v);
  std::string home = homeDir();
  if (home.empty()) return Fail(Errorf("neither ${} nor $HOME are defined", var));
  return JoinPath(home, fallback);
}

// Accepts literals only, with or without brackets: a name such as "localhost" parses as neither
// address family and gives false.
bool isLoopbackLiteral(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// Splits "host:port", "[v6]:port", "host" (no port: empty).
std::pair<std::string, std::string> splitHostPort(std::string_view hp) {
  // The brackets stay part of the host: "[::1]:9051" gives "[::1]" and "9051". Callers that need
  // the bare address strip them.
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return {std::string(hp), ""};
    std::string host(hp.substr(0, close + 1));
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') return {host, std::string(rest.substr(1))};
    return {host, ""};
  }
  // The last colon splits, so an IPv6 address has to be bracketed: a bare "::1" comes apart as
  // host ":" and port "1".
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return {std::string(hp), ""};
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

// Checks a TCP address as written in a URI's host part; a missing port is port 0.
Result<int> resolveTCPPort(const std::string& hostport) {
  auto [host, port] = splitHostPort(hostport);
  int portNum = 0;
  if (!port.empty()) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
    // The whole text must be a decimal number, so "9051x" and service names are refused. The range
    // is tested separately because from_chars reads "-1" into an int without error.
    if (ec != std::errc() || p != port.data() + port.size() || portNum < 0 || portNum > 65535)
      return Fail(Errorf("lookup tcp/{}: unknown port", port));
  }
  std::string bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // Only an address literal is checked here, never looked up: a name would
  // go to the system's resolver (off this machine) before the caller's
  // loopback check refuses it anyway, since a control port must be a
  // loopback literal.
  if (!bare.empty()) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(bare.c_str(), nullptr, &hints, &res);
    // Success means a numeric literal, and EAI_NONAME means the text is not one, which is let
    // through for CheckControlAddress to judge. Only other resolver errors fail here.
    if (rc == 0) {
      freeaddrinfo(res);
    } else if (rc != EAI_NONAME) {
      return Fail(Errorf("lookup {}: {}", bare, gai_strerror(rc)));
    }
  }
  return portNum;
}

}  // namespace

// --- setters -------------------------------------------------------------

template <class T>
void Config::set(T& field, T v) {
  // Writing the value a field already holds leaves the flag alone, so Sync does not rewrite the
  // file for a change that is none.
  if (field != v) {
    field = std::move(v);
    isDirty_ = true;
  }
}
// The nested record passes the change on to its Config, whose Sync saves both. With no owner the
// field still changes, but nothing is marked.
template <class T>
void Vesk::set(T& field, T v) {
  if (field != v) {
    field = std::move(v);
    if (cfg_ != nullptr) cfg_->markDirty();
  }
}
template <class T>
void Sandbox::set(T& field, T v) {
  if (field != v) {
    field = std::move(v);
    if (cfg_ != nullptr) cfg_->markDirty();
  }
}

void Config::SetChannel(std::string v) { set(Channel, std::move(v)); }
void Config::SetLocale(std::string v) { set(Locale, std::move(v)); }
void Config::SetFirstLaunch(bool v) { set(FirstLaunch, v); }
void Config::SetLastUpdateCheck(std::int64_t v) { set(LastUpdateCheck, v); }
void Config::SetForceUpdate(bool v) { set(ForceUpdate, v); }
void Config::SetSkipPartialUpdate(bool v) { set(SkipPartialUpdate, v); }

void Vesk::SetUseProxy(bool v) { set(UseProxy, v); }
void Vesk::SetProxyType(std::string v) { set(ProxyType, std::move(v)); }
void Vesk::SetProxyAddress(std::string v) { set(ProxyAddress, std::move(v)); }
void Vesk::SetProxyPort(std::string v) { set(ProxyPort, std::move(v)); }
void Vesk::SetProxyUsername(std::string v) { set(ProxyUsername, std::move(v)); }
void Vesk::SetProxyPassword(std::string v) { set(ProxyPassword, std::move(v)); }
void Vesk::SetUseBridges(bool v) { set(UseBridges, v); }
void Vesk::SetInternalBridgeType(std::string v) { set(InternalBridgeType, std::move(v)); }
void Vesk::SetInternalBridgeSeed(std::int64_t v) { set(InternalBridgeSeed, v); }
void Vesk::SetCustomBridges(std::string v) { set(CustomBridges, std::move(v)); }
void Vesk::SetUseCustomBridges(bool v) { set(UseCustomBridges, v); }

void Sandbox::SetDisplay(std::string v) { set(Display, std::move(v)); }
void Sandbox::SetEnablePulseAudio(bool v) { set(EnablePulseAudio, v); }
void Sandbox::SetEnableAVCodec(bool v) { set(EnableAVCodec, v); }
void Sandbox::SetEnableCircuitDisplay(bool v) { set(EnableCircuitDisplay, v); }
void Sandbox::SetEnableAmnesiacProfileDirectory(bool v) { set(EnableAmnesiacProfileDirectory, v); }
void Sandbox::SetDownloadsDir(std::string v) { set(DownloadsDir, std::move(v)); }
void Sandbox::SetDesktopDir(std::string v) { set(DesktopDir, std::move(v)); }

// --- configuration --------------------------------------------------------

Config::Config() {
  // The nested records hold this object's address, so a Config must stay where it was built: a
  // copied or moved one would mark the old object dirty. New therefore hands it out in a
  // unique_ptr.
  Vesk.cfg_ = this;
  Sandbox.cfg_ = this;
}

namespace {

// The saved fields of each record, in file order. One table serves both
// directions, so the writer and the reader cannot drift apart.
template <class R>
struct FieldSpec {
  const char* key;
  // The type of the member pointer selects the Fields::get overload on reading and the JSON type
  // on writing, so a new saved field needs only a table entry. A field without an entry, such as
  // UseSystemVesk, is not saved.
  std::variant<std::string R::*, bool R::*, std::int64_t R::*> member;
  // Takes effect for string members only; encodeFields does not look at it for booleans and
  // integers.
  bool omitEmpty = false;
};

// The top-level fields are split into head and tail because Encode writes the "vesk" and "sandbox"
// objects between them.
constexpr FieldSpec<Config> kConfigHead[] = {
    {"channel", &Config::Channel, true},          {"locale", &Config::Locale, true},
    {"lastUpdateCheck", &Config::LastUpdateCheck}, {"forceUpdate", &Config::ForceUpdate},
    {"skipPartialUpdate", &Config::SkipPartialUpdate},
};
constexpr FieldSpec<Config> kConfigTail[] = {{"firstLaunch", &Config::FirstLaunch}, {"lastVersion", &Config::LastVersion}};
constexpr FieldSpec<Vesk> kVeskFields[] = {
    {"useProxy", &Vesk::UseProxy},
    {"proxyType", &Vesk::ProxyType},
    {"proxyAddress", &Vesk::ProxyAddress},
    {"proxyPort", &Vesk::ProxyPort},
    {"proxyUsername", &Vesk::ProxyUsername},
    {"proxyPassword", &Vesk::ProxyPassword},
    {"useBridges", &Vesk::UseBridges},
    {"internalBridgeType", &Vesk::InternalBridgeType},
    {"internalBridgeSeed", &Vesk::InternalBridgeSeed},
    {"useCustomBridges", &Vesk::UseCustomBridges},
    {"customBridges", &Vesk::CustomBridges},
};
constexpr FieldSpec<Sandbox> kSandboxFields[] = {
    {"display", &Sandbox::Display},
    {"enablePulseAudio", &Sandbox::EnablePulseAudio},
    {"enableAVCodec", &Sandbox::EnableAVCodec},
    {"enableCircuitDisplay", &Sandbox::EnableCircuitDisplay},
    {"enableAmnesiacProfileDirectory", &Sandbox::EnableAmnesiacProfileDirectory},
    {"desktopDir", &Sandbox::DesktopDir},
    {"downloadsDir", &Sandbox::DownloadsDir},
};
constexpr FieldSpec<Manifest> kManifestFields[] = {
    {"version", &Manifest::Version},
    {"architecture", &Manifest::Architecture},
    {"channel", &Manifest::Channel},
    {"locale", &Manifest::Locale},
};

template <class R, std::size_t N>
void encodeFields(ordered& j, const R& r, const FieldSpec<R> (&fields)[N]) {
  // The ordered JSON type keeps insertion order, so the table order becomes the order in the file.
  for (const auto& f : fields) {
    std::visit(
        [&](auto m) {
          if constexpr (std::is_same_v<decltype(m), std::string R::*>) {
            // This return leaves only the lambda, so the loop goes on with the next field. The
            // omitted key reads back as absent, which keeps the default.
            if (f.omitEmpty && (r.*m).empty()) return;
          }
          j[f.key] = r.*m;
        },
        f.member);
  }
}

template <class R, std::size_t N>
Status decodeFields(const Fields& in, R& r, const FieldSpec<R> (&fields)[N]) {
  // Stops at the first bad field, when those before it in the table have already been stored in
  // the record.
  for (const auto& f : fields) TRY(std::visit([&](auto m) { return in.get(f.key, r.*m); }, f.member));
  return {};
}

}  // namespace

std::string Config::Encode() const {
  ordered j, v, s;
  encodeFields(j, *this, kConfigHead);
  encodeFields(v, Vesk, kVeskFields);
  j["vesk"] = std::move(v);
  encodeFields(s, Sandbox, kSandboxFields);
  j["sandbox"] = std::move(s);
  encodeFields(j, *this, kConfigTail);
  return dump(j);
}

// Decodes into the record itself: a caller that gets an error drops the
// whole record, so half-read values never escape.
Status Config::Decode(std::string_view text) {
  json doc = TRY(parseObject(text, "Config"));
  if (doc.is_null()) return {};
  // The readers and the sub-object pointers below all refer into doc, so it has to live until the
  // end of the method. Values go straight into the fields and not through the setters, so loading
  // does not touch the dirty flag; New manages that itself.
  Fields f(doc, "");
  TRY(decodeFields(f, *this, kConfigHead));
  TRY(decodeFields(f, *this, kConfigTail));
  if (const json* vo = TRY(f.object("vesk"))) TRY(decodeFields(Fields(*vo, "vesk."), Vesk, kVeskFields));
  if (const json* so = TRY(f.object("sandbox"))) TRY(decodeFields(Fields(*so, "sandbox."), Sandbox, kSandboxFields));
  return {};
}

// The flag is cleared only after the write has succeeded, so a failed save stays pending and the
// next call tries again. The file can hold the proxy password, hence mode 0600.
Status Config::Sync() {
  if (!isDirty_) return {};
  TRY(WriteFileAtomic(path_, Encode(), 0600));
  isDirty_ = false;
  return {};
}

void Config::RemoveStaleTemporaries() const {
  // The qualifier is needed: unqualified, the name would find this member, which takes no
  // argument.
  cloistra::RemoveStaleTemporaries(path_);
  cloistra::RemoveStaleTemporaries(manifestPath_);
}

// Using the setters marks the record dirty when a vanished directory is dropped, so the next Sync
// saves that too. A path that is already empty changes nothing.
void Config::Sanitize() {
  if (!DirExists(Sandbox.DownloadsDir)) Sandbox.SetDownloadsDir("");
  if (!DirExists(Sandbox.DesktopDir)) Sandbox.SetDesktopDir("");
}

bool Config::NeedsUpdateCheckAt(std::int64_t now) const {
  // A check is due once more than 7200 seconds have passed: after one at 10000, 17200 is still too
  // early and 17201 is due. A last check in the future, as after the clock was set back, counts as
  // due; otherwise checks could stop for a long time.
  return LastUpdateCheck + 7200 < now || now < LastUpdateCheck;
}

bool Config::NeedsUpdateCheck() const { return NeedsUpdateCheckAt(static_cast<std::int64_t>(std::time(nullptr))); }

Result<std::unique_ptr<Config>> New(const std::string& version) {
  auto cfg = std::make_unique<Config>();
  // The control address is vetted before any directory is made, so a malformed or non-loopback
  // value stops start-up without side effects.
  if (const char* cp = std::getenv("VESK_CONTROL_PORT"); cp != nullptr && *cp != '\0') {
    auto [net, addr] = TRY(CheckedControlAddress(cp));
    cfg->UseSystemVesk = true;
    cfg->SystemVeskControlNet = net;
    cfg->SystemVeskControlAddr = addr;
  }

  // Unlike the data and config directories, the runtime directory has no fallback: without the
  // variable, New fails.
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  if (rt == nullptr || *rt == '\0') return Fail(Errorf("no `{}` set in the enviornment", "XDG_RUNTIME_DIR"));
  cfg->RuntimeDir = JoinPath(rt, "cloistra");

  std::string dataHome = TRY(xdgHome("XDG_DATA_HOME", ".local/share"));
  cfg->UserDataDir = JoinPath(dataHome, "cloistra");
  cfg->BundleInstallDir = JoinPath(cfg->UserDataDir, "vesk-browser");
  cfg->VeskDataDir = JoinPath(cfg->UserDataDir, "vesk");
  cfg->manifestPath_ = JoinPath(cfg->UserDataDir, "manifest.json");

  std::string configHome = TRY(xdgHome("XDG_CONFIG_HOME", ".config"));
  cfg->ConfigDir = JoinPath(configHome, "cloistra");
  // Of the directories named here only this one is created, since the config file is read from it
  // and saved to it.
  TRY(MkdirAll(cfg->ConfigDir, 0700));
  cfg->path_ = JoinPath(cfg->ConfigDir, "cloistra.json");

  // Starts dirty so that a first start, which finds no file, gets one written at the next Sync.
  // The flag is cleared below only when the file loads and already carries the running version.
  cfg->isDirty_ = true;
  auto text = ReadRegularFile(cfg->path_, kMaxFileBytes);
  if (text) {
    TRY(cfg->Decode(*text));
    if (cfg->LastVersion != version) {
      cfg->LastVersion = version;
      cfg->ConfigVersionChanged = true;
    } else {
      cfg->isDirty_ = false;
    }
  } else if (text.error().Errno() != ENOENT) {
    return Fail(text.error());
  }

  // Must follow Decode, since an empty channel or locale is left out of the file. The setters mark
  // the record dirty again, so the filled-in defaults are saved.
  if (cfg->Channel.empty()) cfg->SetChannel("release");
  if (cfg->Locale.empty()) cfg->SetLocale("en-US");
  return cfg;
}

// --- manifest ---------------------------------------------------------------

void Manifest::SetVersion(std::string v) {
  if (Version != v) {
    Version = std::move(v);
    isDirty_ = true;
  }
}

std::string Manifest::Encode() const {
  ordered j;
  encodeFields(j, *this, kManifestFields);
  return dump(j);
}

Status Manifest::Decode(std::string_view text) {
  json doc = TRY(parseObject(text, "Manifest"));
  if (doc.is_null()) return {};
  return decodeFields(Fields(doc, ""), *this, kManifestFields);
}

// Follows the same rule as Config::Sync: the flag survives a failed write.
Status Manifest::Sync() {
  if (!isDirty_) return {};
  TRY(WriteFileAtomic(path_, Encode(), 0600));
  isDirty_ = false;
  return {};
}

// A file that is already gone is fine, so the result is ignored. The record in memory and its
// dirty flag stay as they are, so a later Sync of a changed manifest would create the file again.
void Manifest::Purge() { (void)::unlink(path_.c_str()); }

bool Manifest::BundleVersionAtLeast(std::string_view v) const {
  // A version that cannot be parsed answers false, except when both texts are equal after trimming
  // and lowercasing, as those compare equal without parsing.
  auto c = bundleVersionCompare(Version, v);
  return c && *c >= 0;
}

bool Manifest::BundleUpdateVersionValid(std::string_view v) const {
  // Accepts only a strictly newer version, so the same version, a downgrade and an unparsable text
  // are all refused. Testing for exactly -1 relies on bundleVersionCompare returning nothing but
  // -1, 0 or 1.
  auto c = bundleVersionCompare(Version, v);
  return c && *c == -1;
}

Result<std::unique_ptr<Manifest>> LoadManifest(const Config& cfg) {
  // A manifest left in the config directory is moved before the read below, so it is found at the
  // new path; the rename replaces a file already there.
  std::string legacy = JoinPath(cfg.ConfigDir, "manifest.json");
  if (FileExists(legacy)) {
    if (::rename(legacy.c_str(), cfg.ManifestPath().c_str()) != 0) {
      // Saved at once, because DirExists and unlink may change errno before the error is built.
      int err = errno;
      if (err == ENOENT && !DirExists(cfg.UserDataDir)) {
        // Without a data directory there is no bundle for the old manifest
        // to describe; start-up would drop it anyway, and failing here would
        // stop every later start too.
        (void)::unlink(legacy.c_str());
      } else {
        Error e = ErrnoError("rename " + legacy + " " + cfg.ManifestPath(), err);
        return Fail(Wrapf(e, "failed to move manifest to new location: {}", e));
      }
    }
  }
  auto text = ReadRegularFile(cfg.ManifestPath(), kMaxFileBytes);
  if (!text) {
    // No manifest is a success holding a null pointer, so callers must check the pointer too. Only
    // real read failures are errors.
    if (text.error().Errno() == ENOENT) return std::unique_ptr<Manifest>();
    return Fail(text.error());
  }
  auto m = std::make_unique<Manifest>(cfg.ManifestPath());
  TRY(m->Decode(*text));
  return m;
}

// --- control-port addresses -------------------------------------------------

Result<std::pair<std::string, std::string>> ParseControlPortString(std::string_view input) {
  std::string text(input);
  {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (!text.empty() && ec == std::errc() && p == text.data() + text.size() && port <= 65535)
      text = "tcp://127.0.0.1:" + text;
  }
  auto parseErr = [&](std::string_view why) { return Fail(Errorf("parse \"{}\": {}", text, why)); };

  std::string rest = text, fragment, query, scheme;
  // The fragment is cut off first, so a ':' or '?' behind the '#' cannot be mistaken for a scheme
  // or a query.
  if (auto h = rest.find('#'); h != std::string::npos) {
    fragment = rest.substr(h + 1);
    rest.resize(h);
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (i > 0 && later)) continue;
    if (c == ':') {
      if (i == 0) return parseErr("missing protocol scheme");
      scheme = AsciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  std::string opaque, host, path;
  if (!scheme.empty() && (rest.empty() || rest.front() != '/')) {
    opaque = rest;
  } else {
    if (scheme.empty()) {
      auto colon = rest.find(':'), slash = rest.find('/');
      if (colon != std::string::npos && (slash == std::string::npos || colon < slash))
        return parseErr("first path segment in URL cannot contain colon");
    }
    if (rest.starts_with("//")) {
      std::string authority = rest.substr(2);
      auto slash = authority.find('/');
      if (slash != std::string::npos) {
        path = authority.substr(slash);
        authority.resize(slash);
      }
      if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
      host = authority;
    } else {
      path = rest;
    }
  }
  if (!opaque.empty() || !query.empty() || !fragment.empty()) return Fail(Error("uri has Opaque/Query/Fragment"));
  if (scheme == "tcp") {
    if (!path.empty()) return Fail(Error("tcp uri has a path"));
    // The port is parsed only to validate it; the returned address keeps host and port together.
    // Zero stands for a missing port and for an explicit 0, and neither can be connected to.
    int port = TRY(resolveTCPPort(host));
    if (port == 0) return Fail(Error("tcp uri is missing a port"));
    return std::pair<std::string, std::string>{"tcp", host};
  }
  if (scheme == "unix") {
    if (!host.empty()) return Fail(Error("unix uri has a host"));
    return std::pair<std::string, std::string>{"unix", path};
  }
  return Fail(Errorf("unknown scheme: {}", scheme));
}

Status CheckControlAddress(std::string_view network, std::string_view address) {
  // The loopback rule concerns TCP only; a unix socket path passes unexamined.
  if (network != "tcp") return {};
  std::string host = splitHostPort(address).first;
  if (isLoopbackLiteral(host)) return {};
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  return Fail(Errorf("non-loopback control port: {}", host));
}

// Combines the syntax check with the loopback rule. ParseControlPortString alone also accepts
// remote hosts, so addresses from outside should come through here, as New does.
Result<std::pair<std::string, std::string>> CheckedControlAddress(std::string_view text) {
  auto parsed = ParseControlPortString(text);
  if (!parsed) return Fail(Wrapf(parsed.error(), "invalid control port: {}", parsed.error()));
  TRY(CheckControlAddress(parsed->first, parsed->second));
  return parsed;
}

// --- bundle versions --------------------------------------------------------

Result<BundleVersion> bundleVersionParse(std::string_view input) {
  std::string text(input);
  // The nine-character suffix has to go before the search for 'a', which would otherwise hit the
  // one in "hardened".
  if (text.ends_with("-hardened")) text.resize(text.size() - 9);
  if (auto a = text.find('a'); a != std::string::npos) text.replace(a, 1, ".0.");
  BundleVersion v;
  std::size_t n = 0, start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    std::string part = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Checked before the store below, so a fifth part cannot write past the four slots.
    if (n == 4) return Fail(Errorf("invalid bundle version \"{}\": more than four parts", input));
    std::string_view digits = part;
    // from_chars takes no leading plus, so it is stripped by hand. "+-5" must then be caught
    // separately, or it would read as -5.
    bool plus = !digits.empty() && digits.front() == '+';
    if (plus) digits.remove_prefix(1);
    int value = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return Fail(Errorf("invalid version number: parsing \"{}\": value out of range", part));
    if (digits.empty() || (plus && digits.front() == '-') || ec != std::errc() || p != digits.data() + digits.size())
      return Fail(Errorf("invalid version number: parsing \"{}\": invalid syntax", part));
    // The fourth part is kept negated, so its negation must fit too.
    if (n == 3 && value == std::numeric_limits<int>::min())
      return Fail(Errorf("invalid version number: parsing \"{}\": value out of range", part));
    v.parts[n++] = value;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  v.parts[3] = -v.parts[3];
  v.alpha = n == 4;
  return v;
}

Result<int> bundleVersionCompare(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    const char* ws = " \t\n\r\v\f";
    auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return std::string();
    auto last = s.find_last_not_of(ws);
    return AsciiLower(s.substr(first, last - first + 1));
  };
  std::string na = norm(a), nb = norm(b);
  // Equal texts need no parsing, so even a malformed version equals itself; otherwise either side
  // failing to parse fails the comparison.
  if (na == nb) return 0;
  BundleVersion va = TRY(bundleVersionParse(na));
  BundleVersion vb = TRY(bundleVersionParse(nb));
  for (int i = 0; i < 3; ++i) {
    if (va.parts[i] != vb.parts[i]) return va.parts[i] > vb.parts[i] ? 1 : -1;
  }
  // With the first three parts equal, an alpha is older than the release: "6.5a4" against "6.5.0"
  // gives -1.
  if (va.alpha && !vb.alpha) return -1;
  if (vb.alpha && !va.alpha) return 1;
  // Undoes the negation from parsing, so a higher alpha number is newer: "6.5a4" against "6.5a3"
  // compares 4 with 3 and gives 1.
  int fa = -va.parts[3], fb = -vb.parts[3];
  if (fa == fb) return 0;
  return fa > fb ? 1 : -1;
}

}  // namespace cloistra::config

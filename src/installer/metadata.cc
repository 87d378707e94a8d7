/*
 * Turns three kinds of release metadata into plain structs: the JSON endpoint table, the JSON
 * downloads listing and the XML update description. The JSON entry points run through parseJSON
 * and then the read helpers, which look keys up with field() and leave an output untouched when
 * its key is absent. UpdateURL joins the endpoint table with a manifest to form the address of an
 * update description, and GetUpdateEntry reads such a description. Failures travel back as Result
 * or Status values through TRY; installURLs() is the exception, as it ends the process. The table
 * it caches is the one piece of shared state.
 */
#include "installer/metadata.h"

#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "core/text.h"
#include "data/asset.h"
#include "installer/fatal.h"

namespace cloistra::installer {
namespace {

using Json = nlohmann::ordered_json;

// Record keys match without regard to case, and a later key overrides an
// earlier one, so a listing written by any JSON producer reads the same. A
// null value counts as absent.
const Json* field(const Json& obj, std::string_view name) {
  // Scans to the end rather than stopping at the first match, so the last non-null one wins:
  // {"version": "1", "VERSION": null} still gives "1". ordered_json keeps document order, which
  // "later" depends on. `obj` must be an object, since it.key() throws on other kinds, and the
  // pointer returned lives only as long as `obj`.
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (EqualFoldASCII(k, name) && !it->is_null()) {
      found = &*it;
    }
  }
  return found;
}

// The `false` turns exceptions off, so malformed text comes back as a discarded value and becomes
// an ordinary error.
Result<Json> parseJSON(std::string_view data) {
  Json j = Json::parse(data.begin(), data.end(), nullptr, false);
  if (j.is_discarded()) return Fail(Error("json: malformed document"));
  return j;
}

// Always a failure; callers pass it to TRY to leave a function that returns some other Result
// type.
Status typeError(std::string_view name, std::string_view want) {
  return Fail(Errorf("json: field {} is not {}", name, want));
}

Status readString(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = field(obj, name);
  if (v == nullptr) return {};
  if (!v->is_string()) return typeError(name, "a string");
  out = v->get<std::string>();
  return {};
}

// Inner keys are kept exactly as written, and a null inside the map is an error here, unlike a
// null record field. Entries read before a bad one are already in `out`, so it is meaningful only
// on success.
Status readStringMap(const Json& obj, std::string_view name, std::map<std::string, std::string>& out) {
  const Json* v = field(obj, name);
  if (v == nullptr) return {};
  if (!v->is_object()) return typeError(name, "an object");
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it->is_string()) return typeError(fmt::format("{}.{}", name, it.key()), "a string");
    out[it.key()] = it->get<std::string>();
  }
  return {};
}

Result<std::int64_t> parseInt(std::string_view name, std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // A missing attribute reads as "" in pugixml, so this is also what makes an absent size 0.
  if (s.empty()) return 0;
  std::string_view digits = s;
  // from_chars takes a leading "-" but not "+", so the plus is dropped first.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be consumed: "12x" parses 12 but stops at the "x" and is refused. Values
  // beyond 64 bits fail through `ec`, and a lone "+" is refused too.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return Fail(Errorf("xml: attribute {}: invalid integer {:?}", name, std::string(s)));
  }
  return v;
}

}  // namespace

Result<InstallURLs> ParseInstallURLs(std::string_view json) {
  Json j = TRY(parseJSON(json));
  if (!j.is_object()) return Fail(Error("json: endpoint table is not an object"));
  InstallURLs u;
  TRY(readStringMap(j, "downloadsURLs", u.DownloadsURLs));
  TRY(readStringMap(j, "downloadsKerrows", u.DownloadsKerrows));
  TRY(readStringMap(j, "updateURLs", u.UpdateURLs));
  TRY(readStringMap(j, "updateKerrows", u.UpdateKerrows));
  return u;
}

const InstallURLs& installURLs() {
  // A function-local static is initialised once, even with concurrent first callers. StopProgram
  // does not return, so the dereference below it is reached only with a parsed table.
  static const InstallURLs table = [] {
    auto r = ParseInstallURLs(data::MustAsset("installer/urls.json"));
    if (!r) detail::StopProgram(Wrapf(r.error(), "installer/urls.json: {}", r.error()));
    return *std::move(r);
  }();
  return table;
}

Result<DownloadsListing> GetDownloadsEntry(std::string_view architecture, std::string_view locale,
                                           std::string_view data) {
  Json j = TRY(parseJSON(data));
  if (!j.is_object()) return Fail(Error("json: downloads listing is not an object"));
  DownloadsListing out;
  TRY(readString(j, "Version", out.Version));

  // A missing or null "Downloads" is not a type error; it leaves `arch` null and is reported as a
  // missing architecture.
  const Json* downloads = field(j, "Downloads");
  if (downloads != nullptr && !downloads->is_object()) TRY(typeError("Downloads", "an object"));
  const Json* arch = nullptr;
  if (downloads != nullptr) {
    // find() compares exactly, unlike field(), because this key is data and not a record name.
    // Null entries count as absent at this level and at the locale level.
    auto it = downloads->find(architecture);
    if (it != downloads->end() && !it->is_null()) arch = &*it;
  }
  if (arch == nullptr) return Fail(Errorf("no downloads for architecture: {}", architecture));
  if (!arch->is_object()) TRY(typeError("Downloads." + std::string(architecture), "an object"));
  auto it = arch->find(locale);
  if (it == arch->end() || it->is_null()) return Fail(Errorf("no downloads for locale: {}", locale));
  if (!it->is_object()) TRY(typeError("Downloads entry", "an object"));
  // An entry without one of these keys still succeeds, with that string left empty.
  TRY(readString(*it, "Sig", out.Entry.Sig));
  TRY(readString(*it, "Binary", out.Entry.Binary));
  return out;
}

Result<DownloadsListing> GetDownloadsEntry(const config::Config& cfg, std::string_view data) {
  return GetDownloadsEntry(cfg.Architecture, cfg.Locale, data);
}

Result<std::string> UpdateURL(const InstallURLs& urls, const config::Manifest& q, bool useKerrow) {
  const auto& table = useKerrow ? urls.UpdateKerrows : urls.UpdateURLs;
  auto it = table.find(q.Channel);
  // The view points into the string held by the map, which outlives the formatting below. For an
  // unknown channel it is empty, giving for example "/Linux_x86_64-gcc3/8.0a1/en-US".
  std::string_view base = it == table.end() ? std::string_view() : std::string_view(it->second);
  std::string_view platform;
  if (q.Architecture == "linux32") {
    platform = "Linux_x86-gcc3";
  } else if (q.Architecture == "linux64") {
    platform = "Linux_x86_64-gcc3";
  } else {
    return Fail(Errorf("unsupported architecture for update: {}", q.Architecture));
  }
  return fmt::format("{}/{}/{}/{}", base, platform, q.Version, q.Locale);
}

Result<std::string> UpdateURL(const config::Manifest& manifest, bool useKerrow) {
  return UpdateURL(installURLs(), manifest, useKerrow);
}

Result<std::optional<UpdateEntry>> GetUpdateEntry(std::string_view data) {
  pugi::xml_document doc;
  // No entity expansion beyond the five predefined ones is possible with
  // pugixml, so a hostile description cannot blow up in memory.
  pugi::xml_parse_result pr = doc.load_buffer(data.data(), data.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!pr) return Fail(Errorf("xml: {} at offset {}", pr.description(), pr.offset));
  pugi::xml_node root = doc.document_element();
  if (root.empty()) return Fail(Error("xml: no root element"));
  if (std::string_view(root.name()) != "updates") {
    return Fail(Errorf("xml: expected element <updates> but have <{}>", root.name()));
  }

  // A default-constructed node is empty and means that no update has been seen yet. Only direct
  // children named "update" count; a second one fails the whole document before any attribute is
  // read.
  pugi::xml_node only;
  for (pugi::xml_node u : root.children("update")) {
    if (!only.empty()) return Fail(Error("more than one update listed in XML file"));
    only = u;
  }
  if (only.empty()) return std::optional<UpdateEntry>();

  UpdateEntry e;
  // Looking up a missing attribute gives a null handle whose value() is "", so none of these reads
  // needs a check.
  e.Type = only.attribute("type").value();
  e.DisplayVersion = only.attribute("displayVersion").value();
  e.AppVersion = only.attribute("appVersion").value();
  e.PlatformVersion = only.attribute("platformVersion").value();
  e.BuildID = only.attribute("buildID").value();
  e.DetailsURL = only.attribute("detailsURL").value();
  e.Actions = only.attribute("actions").value();
  e.OpenURL = only.attribute("openURL").value();
  for (pugi::xml_node p : only.children("patch")) {
    Patch patch;
    patch.Url = p.attribute("URL").value();
    patch.HashFunction = p.attribute("hashFunction").value();
    patch.HashValue = p.attribute("hashValue").value();
    // One unreadable size fails the whole description; no partial list of patches is returned.
    patch.Size = TRY(parseInt("size", p.attribute("size").value()));
    patch.Type = p.attribute("type").value();
    e.Patch.push_back(std::move(patch));
  }
  return std::optional<UpdateEntry>(std::move(e));
}

}  // namespace cloistra::installer

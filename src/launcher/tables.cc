/*
 * Turns embedded JSON and text assets into the start-up tables. ParseListTable checks the shape of
 * one table, LoadTables combines three of them with the trimmed version and revision, and Tables
 * builds the result once and shares it for the life of the process.
 */
#include "launcher/tables.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "data/asset.h"

namespace cloistra::ui {

Result<ListTable> ParseListTable(std::string_view text) {
  // With exceptions turned off, bad JSON comes back as a discarded value and is reported as an
  // ordinary error.
  auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Error("table is not a JSON object"));
  ListTable t;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!it->is_array()) return Fail(Errorf("table entry {} is not a list", it.key()));
    // Creates the entry before reading its items, so an empty list still leaves its key in the
    // table.
    auto& list = t[it.key()];
    for (const auto& v : *it) {
      if (!v.is_string()) return Fail(Errorf("table entry {} holds a non-text value", it.key()));
      list.push_back(v.get<std::string>());
    }
  }
  return t;
}

Result<StartupTables> LoadTables(std::string_view channels, std::string_view locales, std::string_view bridges,
                                 std::string_view version, std::string_view revision) {
  StartupTables t;
  t.BundleChannels = TRY(ParseListTable(channels));
  t.BundleLocales = TRY(ParseListTable(locales));
  t.Bridges = TRY(ParseListTable(bridges));
  for (auto& [transport, lines] : t.Bridges) {
    // Stored lines gain the keyword here, so "x" becomes "Bridge x"; callers must not add it
    // again.
    for (auto& l : lines) l = "Bridge " + l;
  }
  t.Version = std::string(TrimSpace(version));
  t.Revision = std::string(TrimSpace(revision));
  return t;
}

const StartupTables& Tables() {
  // Initialised on the first call, once even with several threads calling.
  static const StartupTables t = [] {
    auto r = LoadTables(data::MustAsset("ui/channels.json"), data::MustAsset("ui/locales.json"),
                        data::MustAsset("bridges.json"), data::MustAsset("version"), data::MustAsset("revision"));
    if (!r) {
      std::fprintf(stderr, "fatal: start-up tables: %s\n", r.error().What().c_str());
      // Ends the process at once, without running exit handlers or static destructors.
      std::_Exit(1);
    }
    return std::move(*r);
  }();
  return t;
}

}  // namespace cloistra::ui

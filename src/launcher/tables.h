// Start-up tables: read once from the embedded files before anything else
// runs, read-only afterwards. A missing or malformed table is a defect of
// the build and stops the program.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace cloistra::ui {

using ListTable = std::map<std::string, std::vector<std::string>>;

struct StartupTables {
  ListTable BundleChannels;  // architecture → channels
  ListTable BundleLocales;   // channel → locales, in display order
  ListTable Bridges;         // transport → complete "Bridge ..." lines
  std::string Version;
  std::string Revision;
};

// Loads the tables on first use; later calls return the same tables.
const StartupTables& Tables();

// Parses a JSON object of string lists, keeping each list's order.
Result<ListTable> ParseListTable(std::string_view json);

// The tables built from the given file contents (what Tables() does with the
// embedded ones).
Result<StartupTables> LoadTables(std::string_view channels, std::string_view locales, std::string_view bridges,
                                 std::string_view version, std::string_view revision);

}  // namespace cloistra::ui

/*
 * Checks the bootstrap status parser against a table of whole, partial, malformed and unrelated
 * texts.
 */
#include "vesk/status.h"

#include <gtest/gtest.h>

namespace cloistra::vesk {
namespace {

TEST(ParseBootstrapStatus, Table) {
  struct Case {
    const char* text;
    bool finished;
    int percent;
    std::optional<std::string> summary;
  };
  // A repeated field takes its last value, hence 50 and "b". PROGRESS=abc reads as 0 but still
  // counts as present, so its summary is kept, while PROGRESS=100 without a summary is not
  // finished.
  const Case cases[] = {
      {"NOTICE BOOTSTRAP PROGRESS=10 TAG=conn_dir SUMMARY=\"Connecting to a relay\"", false, 10,
       "Connecting to a relay"},
      {"NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"", true, 100, "Done"},
      {"NOTICE BOOTSTRAP PROGRESS=100 TAG=done", false, 100, std::nullopt},
      {"NOTICE BOOTSTRAP SUMMARY=\"x\"", false, 0, std::nullopt},
      {"NOTICE BOOTSTRAP PROGRESS=abc SUMMARY=\"x\"", false, 0, "x"},
      {"NOTICE BOOTSTRAP PROGRESS=5 PROGRESS=50 SUMMARY=\"a\" SUMMARY=\"b\"", false, 50, "b"},
      {"WARN BOOTSTRAP PROGRESS=100 SUMMARY=\"Done\"", false, 0, std::nullopt},
      {"NOTICE CIRCUIT_ESTABLISHED", false, 0, std::nullopt},
      {"", false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the failing row's text, since the checks below share their lines across rows.
    SCOPED_TRACE(c.text);
    auto st = parseBootstrapStatus(c.text);
    EXPECT_EQ(st.finished, c.finished);
    EXPECT_EQ(st.percent, c.percent);
    EXPECT_EQ(st.summary, c.summary);
  }
}

}  // namespace
}  // namespace cloistra::vesk

/*
 * Turns one bootstrap status text into a percentage, a summary and a finished flag, leaving the
 * defaults when the prefix does not match.
 */
#include "vesk/status.h"

#include <cctype>
#include <charconv>

#include "controlport/text.h"

namespace cloistra::vesk {
namespace {

template <class Int>
std::optional<Int> parseDecimal(std::string_view s) {
  Int v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits: "12x" stops at the x and gives nullopt, as does an empty
  // string.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

BootstrapStatus parseBootstrapStatus(std::string_view text) {
  constexpr std::string_view kPrefix = "NOTICE BOOTSTRAP ";
  BootstrapStatus st;
  if (!text.starts_with(kPrefix)) return st;
  std::string progress, summary;
  for (auto& f : controlport::SplitFields(text.substr(kPrefix.size()))) {
    std::string_view v = f;
    if (v.starts_with("PROGRESS=")) {
      progress = v.substr(9);
    } else if (v.starts_with("SUMMARY=")) {
      v.remove_prefix(8);
      if (v.starts_with('"')) v.remove_prefix(1);
      if (v.ends_with('"')) v.remove_suffix(1);
      summary = v;
    }
  }
  // Set even without a summary, so PROGRESS=100 alone gives 100 percent but not finished.
  st.percent = parseDecimal<int>(progress).value_or(0);
  if (!progress.empty() && !summary.empty()) {
    st.summary = summary;
    st.finished = progress == "100";
  }
  return st;
}

}  // namespace cloistra::vesk

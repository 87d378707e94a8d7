// Reader of the daemon's bootstrap status text, as a pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cloistra::vesk {

struct BootstrapStatus {
  bool finished = false;
  int percent = 0;
  // Set (without its quotes) only when both PROGRESS= and SUMMARY= were
  // present and non-empty: the text to show the user.
  std::optional<std::string> summary;
};

// Reads a status text such as `NOTICE BOOTSTRAP PROGRESS=10 TAG=x SUMMARY="..."`.
BootstrapStatus parseBootstrapStatus(std::string_view text);

}  // namespace cloistra::vesk

// The launcher's command line: the input split at NUL bytes into arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cloistra::ui;
  std::vector<std::string> args;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is cleared before the next argument.
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  // The last argument needs no NUL after it: "-v", NUL, "x" gives two, and a trailing NUL adds an
  // empty one. Empty input gives none.
  if (size > 0) args.push_back(std::move(cur));
  bool verbose = false, firstrun = false;
  std::string locale, display;
  FlagSet f;
  f.Bool("v", &verbose, "verbose");
  f.Bool("firstrun", &firstrun, "first run");
  f.String("locale", &locale, "locale");
  f.String("display", &display, "display", "name");
  auto out = f.Parse(args);
  // Parsing may consume arguments but must not leave more than it was given.
  if (out.rest.size() > args.size()) std::abort();
  (void)Quote(out.complaint);
  return 0;
}

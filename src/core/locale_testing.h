// Test helper: the process's locale set to Turkish, for the tests that show
// ASCII text (keywords, header names) folds the same under every locale.
#pragma once

#include <stdlib.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace cloistra::testutil {

// The process's locale set to Turkish for the life of the object. The
// toolkit sets the user's own locale at start-up, and Turkish is the one
// whose case mapping of "i" is not ASCII's. Where the locale is not
// installed it is built from the C library's locale sources into a scratch
// directory.
class TurkishLocale {
 public:
  TurkishLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {
    if (std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr) return;
    char tmpl[] = "/tmp/cloistra-locale-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::string cmd = fmt::format("localedef -i tr_TR -f UTF-8 {}/tr_TR.UTF-8 >/dev/null 2>&1", dir_);
    if (std::system(cmd.c_str()) != 0) return;
    ::setenv("LOCPATH", dir_.c_str(), 1);
    std::setlocale(LC_ALL, "tr_TR.UTF-8");
  }
  ~TurkishLocale() {
    std::setlocale(LC_ALL, saved_.c_str());
    if (!dir_.empty()) {
      ::unsetenv("LOCPATH");
      std::filesystem::remove_all(dir_);
    }
  }
  TurkishLocale(const TurkishLocale&) = delete;
  TurkishLocale& operator=(const TurkishLocale&) = delete;

  // In force, with the case mapping that sets it apart.
  bool Active() const { return std::toupper('i') != 'I'; }

 private:
  std::string saved_;
  std::string dir_;
};

}  // namespace cloistra::testutil

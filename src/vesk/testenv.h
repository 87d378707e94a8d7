// Test helper: a throw-away HOME with XDG directories and a configuration
// loaded from it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "config/config.h"

namespace cloistra::vesk {

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/cloistra-vesk-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("VESK_CONTROL_PORT");
  }
  ~TempHome() { std::system(("rm -rf '" + root + "'").c_str()); }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  std::unique_ptr<config::Config> Load() {
    auto c = config::New("test");
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().What());
    return c ? std::move(*c) : nullptr;
  }

  std::string root;
};

}  // namespace cloistra::vesk

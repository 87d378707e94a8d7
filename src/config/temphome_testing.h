// Test helper: a throw-away HOME whose XDG directories the configuration
// is loaded from; removed again when the helper goes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "config/config.h"

namespace cloistra::config {

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/cloistra-home-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    root = tmpl;
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("VESK_CONTROL_PORT");
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  std::unique_ptr<Config> Load(const std::string& version = "test") {
    auto c = New(version);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().What());
    return c ? std::move(*c) : nullptr;
  }

  std::string root;
};

}  // namespace cloistra::config

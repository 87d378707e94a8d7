// Test helper: one private Xvfb and one fresh home for a whole test
// program, since the toolkit can be initialised only once per process.
// Register it with ::testing::AddGlobalTestEnvironment; FrontEnd is the
// program's one front end on it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include <filesystem>
#include <memory>
#include <string>

#include "core/fsutil.h"
#include "gtk/gtkui.h"
#include "x11/testutil/testutil.h"

namespace cloistra::ui::testing {

class PrivateDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    auto x = x11::testing::Xvfb::Start();
    ASSERT_TRUE(x) << x.error().What();
    xvfb = std::move(*x);
    char tmpl[] = "/tmp/cloistra-gtk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home = tmpl;
    ASSERT_TRUE(MkdirAll(home + "/run", 0700));
    ::setenv("DISPLAY", xvfb->Display().c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("VESK_CONTROL_PORT");
    // No accessibility bus or settings daemon on this private display.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
  }
  void TearDown() override {
    xvfb.reset();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  std::unique_ptr<x11::testing::Xvfb> xvfb;
  std::string home;
};

// Made on first use, once the desktop is up; a front end that cannot start
// ends the program, since every test needs it.
inline gtkUI& FrontEnd() {
  static std::unique_ptr<gtkUI> ui = [] {
    auto r = gtkUI::Init({"cloistra"});
    if (!r) {
      ADD_FAILURE() << r.error().What();
      std::abort();
    }
    return std::move(*r);
  }();
  return *ui;
}

}  // namespace cloistra::ui::testing

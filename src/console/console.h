// The console front end: runs the launcher's state machine without a
// display. Where a graphical front end would show a dialog or an error box,
// it logs what it would show and ends the run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "launcher/common.h"

namespace cloistra::ui {

class ConsoleUI final : public UI {
 public:
  explicit ConsoleUI(std::vector<std::string> args) : common_(std::move(args)) {}
  Status Init() { return common_.Init(); }
  Status Run() override;
  void Term() override { common_.Term(); }
  Common& common() { return common_; }

 private:
  Common common_;
};

}  // namespace cloistra::ui

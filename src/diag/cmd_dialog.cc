#include <cstdio>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "gtk/config_dialog.h"
#include "gtk/dialogs.h"
#include "gtk/gtkui.h"

namespace cloistra::diag {
namespace {

// Shows one dialog on the display as the launcher would, then prints the
// answer and the configuration that answer would save; nothing is saved
// and nothing installed.
int cmdDialog(const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != "install" && args[0] != "config")) {
    std::fprintf(stderr, "usage: cloistra-diag dialog install|config [-advanced]\n");
    return 2;
  }
  bool advanced = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "-advanced" && args[i] != "--advanced") {
      std::fprintf(stderr, "usage: cloistra-diag dialog install|config [-advanced]\n");
      return 2;
    }
    advanced = true;
  }
  auto ui = ui::gtkUI::Init({"cloistra-diag"});
  if (!ui) {
    std::fprintf(stderr, "failed to initialize user interface: %s\n", ui.error().What().c_str());
    return 1;
  }
  ui::Common& c = (*ui)->common();
  c.AdvancedConfig = advanced;
  auto install = args[0] == "install" ? (*ui)->installDlg() : Result<ui::installDialog*>(nullptr);
  auto config = args[0] == "install" ? Result<ui::configDialog*>(nullptr) : (*ui)->configDlg();
  if (!install || !config) {
    std::fprintf(stderr, "failed to build the dialog: %s\n", (!install ? install.error() : config.error()).What().c_str());
    return 1;
  }
  bool ok = *install ? (*install)->run() : (*config)->run();
  std::printf("result: %s\n", ok ? "ok" : "cancel");
  if (ok) {
    if (*install) {
      (*install)->store();
    } else if (auto st = (*config)->store(); !st) {
      std::printf("error: %s\n", st.error().What().c_str());
      return 1;
    }
  }
  std::printf("configuration: %s\n", c.Cfg->Encode().c_str());
  return 0;
}

const Registration reg("dialog", "dialog install|config [-advanced]  show a dialog, print the answer and the configuration it would save",
                       cmdDialog);

}  // namespace
}  // namespace cloistra::diag

/*
 * Shows one launcher dialog on its own and prints what the user answered. The first argument picks
 * one of two groups: the forms (install, config), which take only the advanced flag, and the
 * messages (progress, error, ask), which take exactly one text. Both run on a gtkUI set up after
 * the arguments are checked. A form's answers go through store() into the shared ui::Common, whose
 * configuration is then printed.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "gtk/config_dialog.h"
#include "gtk/dialogs.h"
#include "gtk/gtkui.h"
#include "gtk/progress.h"

namespace cloistra::diag {
namespace {

const char* kUsage = "usage: cloistra-diag dialog install|config [-advanced] | progress|error|ask TEXT\n";

// The progress dialog over a task that reports `text` and then waits for
// the user's Cancel, as a long workflow does.
bool runProgress(ui::gtkUI& ui, const std::string& text) {
  // The task is local, so it has to outlast run(), whose work function refers to it.
  async::Async task;
  ui.progress().setTitle("Launching Vesk Browser");
  ui.progress().setText("Initializing startup process...");
  ui.progress().run(task, [&task, text] {
    task.Progress(text);
    (void)task.Cancel.Recv();
    // Set before Done is sent, so that whoever receives on Done finds the outcome in place. The
    // work function has no other ending, so a progress dialog that runs to its end prints
    // "cancel".
    task.Err = async::ErrCanceled;
    task.Done.Send(true);
  });
  return !task.Err;
}

// Shows one dialog on the display as the launcher would, then prints the
// answer and, for the install and configuration dialogs, the configuration
// that answer would save; nothing is saved and nothing installed.
int cmdDialog(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  const std::string& kind = args[0];
  const bool form = kind == "install" || kind == "config";
  const bool message = kind == "progress" || kind == "error" || kind == "ask";
  bool advanced = false;
  if (form) {
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] != "-advanced" && args[i] != "--advanced") {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
      }
      // Repeating the flag is harmless; any other extra argument has already returned 2.
      advanced = true;
    }
  } else if (!message || args.size() != 2) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  auto ui = ui::gtkUI::Init({"cloistra-diag"});
  if (!ui) {
    std::fprintf(stderr, "failed to initialize user interface: %s\n", ui.error().What().c_str());
    return 1;
  }
  if (message) {
    // showErrorText gives no answer, so "error" keeps this value and prints "ok".
    bool ok = true;
    if (kind == "progress") ok = runProgress(**ui, args[1]);
    if (kind == "error") (*ui)->showErrorText(args[1]);
    if (kind == "ask") ok = (*ui)->askText(args[1]);
    std::printf("result: %s\n", ok ? "ok" : "cancel");
    // A cancelled message also exits with 0; the answer is in the printed line, not in the status.
    return 0;
  }
  ui::Common& c = (*ui)->common();
  c.AdvancedConfig = advanced;
  // A null pointer inside a successful Result means "not this dialog". For "install" the config
  // result holds null, and for "config" the install result does, so both can be tested for errors
  // together and *install then tells which one to run.
  auto install = kind == "install" ? (*ui)->installDlg() : Result<ui::installDialog*>(nullptr);
  auto config = kind == "install" ? Result<ui::configDialog*>(nullptr) : (*ui)->configDlg();
  if (!install || !config) {
    const Error& why = !install ? install.error() : config.error();
    std::fprintf(stderr, "failed to build the dialog: %s\n", why.What().c_str());
    return 1;
  }
  bool ok = *install ? (*install)->run() : (*config)->run();
  std::printf("result: %s\n", ok ? "ok" : "cancel");
  if (ok) {
    if (*install) {
      (*install)->store();
    } else if (auto st = (*config)->store(); !st) {
      // The config dialog's store() can fail; that ends the command before a configuration is
      // printed.
      std::printf("error: %s\n", st.error().What().c_str());
      return 1;
    }
  }
  // Printed after a cancel as well, in which case store() was not called.
  std::printf("configuration: %s\n", c.Cfg->Encode().c_str());
  return 0;
}

const Registration reg("dialog",
                       "dialog install|config [-advanced] | progress|error|ask TEXT  show a dialog, print the answer "
                       "(and the configuration it would save)",
                       cmdDialog);

}  // namespace
}  // namespace cloistra::diag

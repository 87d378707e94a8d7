// The install dialog: release channel and locale, then the install workflow
// under the progress dialog. The configuration dialog is in config_dialog.h.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "core/error.h"

namespace cloistra::ui {

class gtkUI;

// What every dialog of the launcher shares: Cancel answered by default, the
// icon, the hidden main window as parent.
void setUpDialog(gtkUI& ui, GtkDialog* d);
// Runs `d` modally and hides it; true exactly when it was answered OK.
bool runModal(gtkUI& ui, GtkDialog* d);
// The selected entry's text, empty when none is selected.
std::string activeText(GtkComboBoxText* c);

class installDialog {
 public:
  static Result<std::unique_ptr<installDialog>> build(gtkUI& ui, GtkBuilder* b);
  // Modal; true exactly when answered OK. Hidden on every way out.
  bool run();
  // Stores the choice and installs when the installed bundle does not match
  // it (or an installation is forced). ErrCanceled when the user cancelled.
  Status onOk();
  // The channel and locale chosen, stored in the configuration unsaved.
  void store();
  void onChannelChanged();

 private:
  explicit installDialog(gtkUI& ui) : ui_(ui) {}
  gtkUI& ui_;
  GtkDialog* dialog_ = nullptr;
  GtkComboBoxText* channelSelector_ = nullptr;
  GtkComboBoxText* localeSelector_ = nullptr;
  GtkBox* systemVeskIndicator_ = nullptr;
};

}  // namespace cloistra::ui

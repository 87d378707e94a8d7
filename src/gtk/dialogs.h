// The install dialog (release channel and locale, then the install workflow
// under the progress dialog) and the configuration dialog.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "core/error.h"

namespace cloistra::ui {

class gtkUI;

class installDialog {
 public:
  static Result<std::unique_ptr<installDialog>> build(gtkUI& ui, GtkBuilder* b);
  // Modal; true exactly when answered OK. Hidden on every way out.
  bool run();
  // Stores the choice and installs when the installed bundle does not match
  // it (or an installation is forced). ErrCanceled when the user cancelled.
  Status onOk();
  void onChannelChanged();

 private:
  explicit installDialog(gtkUI& ui) : ui_(ui) {}
  gtkUI& ui_;
  GtkDialog* dialog_ = nullptr;
  GtkComboBoxText* channelSelector_ = nullptr;
  GtkComboBoxText* localeSelector_ = nullptr;
  GtkBox* systemVeskIndicator_ = nullptr;
};

class configDialog {
 public:
  static Result<std::unique_ptr<configDialog>> build(gtkUI& ui, GtkBuilder* b);
  // Modal; true exactly when answered OK. Hidden on every way out.
  bool run();
  // Saves the configuration.
  Status onOk();

 private:
  explicit configDialog(gtkUI& ui) : ui_(ui) {}
  gtkUI& ui_;
  GtkDialog* dialog_ = nullptr;
};

}  // namespace cloistra::ui

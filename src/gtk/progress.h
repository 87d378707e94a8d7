// The modal progress dialog of a long workflow. It starts the workflow on a
// task of its own and is the interface side of the task record: a poller on
// the interface thread turns progress texts, Cancel-button switches and the
// task's end into widget changes, and the Cancel button into a cancel
// request.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "async/async.h"
#include "core/chan.h"
#include "core/error.h"

namespace cloistra::ui {

class gtkUI;

class progressDialog {
 public:
  // Builds the dialog from "progressDialog" and its widgets.
  static Result<std::unique_ptr<progressDialog>> build(gtkUI& ui, GtkBuilder* b);
  ~progressDialog();

  void setTitle(const std::string& text);
  void setText(const std::string& text);
  // Ends the modal run with OK / Cancel.
  void emitOk();
  void emitCancel();

  // Runs `work` (which uses `task`) on a new task and shows the dialog until
  // it ends or the user cancels; a user's cancel waits for the task's Done.
  // The caller reads task.Err afterwards.
  void run(async::Async& task, std::function<void()> work);

  GtkDialog* dialog() const { return dialog_; }
  GtkButton* cancelButton() const { return progressCancel_; }
  GtkLabel* textLabel() const { return progressText_; }

 private:
  struct runState;
  explicit progressDialog(gtkUI& ui) : ui_(ui) {}
  static gboolean poll(gpointer data);
  static void armPoller(const std::shared_ptr<runState>& st);

  gtkUI& ui_;
  GtkDialog* dialog_ = nullptr;
  GtkLabel* progressText_ = nullptr;
  GtkButton* progressCancel_ = nullptr;
  std::shared_ptr<runState> current_;
};

}  // namespace cloistra::ui

#include "gtk/progress.h"

#include <thread>

#include "gtk/gtkui.h"
#include "gtk/widgets.h"

namespace cloistra::ui {

using namespace std::chrono_literals;

// What one run shares with its poller. The poller may fire once more after
// the run has returned; `cancelled` (set on every way out) makes it stop
// without touching the task record, which may be gone by then.
struct progressDialog::runState {
  progressDialog* dlg;
  async::Async* task;
  std::shared_ptr<Chan<std::string>> updateCh;
  bool cancelled = false;  // read and written on the interface thread only
};

Result<std::unique_ptr<progressDialog>> progressDialog::build(gtkUI& ui, GtkBuilder* b) {
  std::unique_ptr<progressDialog> d(new progressDialog(ui));
  d->dialog_ = TRY(getDialog(b, "progressDialog"));
  gtk_dialog_set_default_response(d->dialog_, GTK_RESPONSE_CANCEL);
  gtk_window_set_icon(GTK_WINDOW(d->dialog_), ui.iconPixbuf());
  gtk_window_set_transient_for(GTK_WINDOW(d->dialog_), ui.mainWindow());
  GtkImage* icon = TRY(getImage(b, "progressIcon"));
  gtk_image_set_from_pixbuf(icon, ui.iconPixbuf());
  d->progressText_ = TRY(getLabel(b, "progressText"));
  gtk_label_set_line_wrap(d->progressText_, TRUE);
  d->progressCancel_ = TRY(getButton(b, "progressCancelButton"));
  return d;
}

progressDialog::~progressDialog() {
  if (current_) current_->cancelled = true;
}

void progressDialog::setTitle(const std::string& text) { gtk_window_set_title(GTK_WINDOW(dialog_), text.c_str()); }
void progressDialog::setText(const std::string& text) { gtk_label_set_text(progressText_, text.c_str()); }
void progressDialog::emitOk() { gtk_dialog_response(dialog_, GTK_RESPONSE_OK); }
void progressDialog::emitCancel() { gtk_dialog_response(dialog_, GTK_RESPONSE_CANCEL); }

void progressDialog::armPoller(const std::shared_ptr<runState>& st) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, 100, &progressDialog::poll, new std::shared_ptr<runState>(st),
                     [](gpointer p) { delete static_cast<std::shared_ptr<runState>*>(p); });
}

gboolean progressDialog::poll(gpointer data) {
  std::shared_ptr<runState> st = *static_cast<std::shared_ptr<runState>*>(data);
  if (st->cancelled) return G_SOURCE_REMOVE;
  async::Async& task = *st->task;
  // At most one message per tick, whichever is ready first.
  auto ready = WaitAny({st->updateCh.get(), &task.Done, &task.ToUI}, Clock::duration::zero());
  if (ready == 0u) {
    if (auto text = st->updateCh->TryRecv()) st->dlg->setText(*text);
  } else if (ready == 1u) {
    if (task.Done.TryRecv()) {
      if (task.Err) {
        st->cancelled = true;
        st->dlg->emitCancel();
      } else {
        st->dlg->emitOk();
      }
      return G_SOURCE_REMOVE;
    }
  } else if (ready == 2u) {
    if (auto on = task.ToUI.TryRecv()) gtk_widget_set_sensitive(GTK_WIDGET(st->dlg->progressCancel_), *on);
  }
  armPoller(st);
  return G_SOURCE_REMOVE;
}

void progressDialog::run(async::Async& task, std::function<void()> work) {
  auto st = std::make_shared<runState>();
  st->dlg = this;
  st->task = &task;
  st->updateCh = std::make_shared<Chan<std::string>>(2);
  current_ = st;
  gtk_widget_set_sensitive(GTK_WIDGET(progressCancel_), TRUE);

  // The dialog shows one text per poll, and only the newest matters: a
  // text that finds the queue full pushes out the oldest waiting one instead
  // of holding the task up, so a daemon whose bootstrap events come fast is
  // not slowed to the dialog's pace. For the same reason a task never waits
  // on a queue that nobody reads once the user has cancelled; its texts are
  // then dropped.
  std::weak_ptr<Chan<std::string>> ch = st->updateCh;
  task.UpdateProgress = [ch, &task](const std::string& text) {
    auto q = ch.lock();
    if (!q || task.CancelRequested()) return;
    while (!q->TrySend(text)) {
      if (q->Closed()) return;
      (void)q->TryRecv();
    }
  };
  armPoller(st);
  std::thread worker(std::move(work));

  gint answer = gtk_dialog_run(dialog_);
  if (answer != GTK_RESPONSE_OK && !st->cancelled) {
    st->cancelled = true;
    task.RequestCancel();
    (void)task.Done.Recv();
  }
  st->cancelled = true;
  // Done was taken on every way here, so the worker is at its very end.
  worker.join();
  st->updateCh->Close();
  current_.reset();
  gtk_widget_hide(GTK_WIDGET(dialog_));
  ui_.forceRedraw();
}

}  // namespace cloistra::ui

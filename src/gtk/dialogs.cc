/*
 * Runs the install dialog from construction to installation, with helpers for modal running and
 * reading a combo box that other dialogs can share. Building it fills the channel list for the
 * configured architecture, then the locale list for the selected channel, and each later channel
 * change refills the locales. After an OK answer, the selections go into the shared configuration,
 * which is saved before deciding whether to install.
 */
#include "gtk/dialogs.h"

#include <string>

#include "async/async.h"
#include "gtk/gtkui.h"
#include "gtk/progress.h"
#include "gtk/widgets.h"
#include "launcher/tables.h"

namespace cloistra::ui {


// Every dialog of the launcher answers Cancel by default, carries the icon
// and sits on the hidden main window.
void setUpDialog(gtkUI& ui, GtkDialog* d) {
  gtk_dialog_set_default_response(d, GTK_RESPONSE_CANCEL);
  gtk_window_set_icon(GTK_WINDOW(d), ui.iconPixbuf());
  gtk_window_set_transient_for(GTK_WINDOW(d), ui.mainWindow());
}

bool runModal(gtkUI& ui, GtkDialog* d) {
  gint answer = gtk_dialog_run(d);
  // Hiding only queues work for the display, so the pending events are handled before the caller
  // goes on.
  gtk_widget_hide(GTK_WIDGET(d));
  ui.forceRedraw();
  return answer == GTK_RESPONSE_OK;
}

std::string activeText(GtkComboBoxText* c) {
  // The toolkit hands over an allocated copy, or null without a selection; the copy is freed here.
  gchar* t = gtk_combo_box_text_get_active_text(c);
  std::string s = t ? t : "";
  g_free(t);
  return s;
}

namespace {

// Fills `c` with `items` (each its own identifier) and selects `want`, or
// the first entry when `want` is not offered.
void fill(GtkComboBoxText* c, const std::vector<std::string>& items, const std::string& want) {
  gtk_combo_box_text_remove_all(c);
  for (const std::string& i : items) gtk_combo_box_text_append(c, i.c_str(), i.c_str());
  if (!gtk_combo_box_set_active_id(GTK_COMBO_BOX(c), want.c_str()) && !items.empty())
    gtk_combo_box_set_active(GTK_COMBO_BOX(c), 0);
}

const std::vector<std::string>& lookupList(const ListTable& t, const std::string& key) {
  // Static, because a reference to it is returned when the key is absent.
  static const std::vector<std::string> none;
  auto it = t.find(key);
  return it == t.end() ? none : it->second;
}

}  // namespace

Result<std::unique_ptr<installDialog>> installDialog::build(gtkUI& ui, GtkBuilder* b) {
  std::unique_ptr<installDialog> d(new installDialog(ui));
  d->dialog_ = TRY(getDialog(b, "installDialog"));
  setUpDialog(ui, d->dialog_);
  GtkImage* logo = TRY(getImage(b, "installLogo"));
  gtk_image_set_from_pixbuf(logo, ui.logoPixbuf());

  const config::Config& cfg = *ui.common().Cfg;
  d->channelSelector_ = TRY(getComboBoxText(b, "channelSelector"));
  fill(d->channelSelector_, lookupList(Tables().BundleChannels, cfg.Architecture), cfg.Channel);
  // Connected after the channel fill, since the handler reads localeSelector_, which is still null
  // at that point.
  g_signal_connect_swapped(d->channelSelector_, "changed",
                           G_CALLBACK(+[](installDialog* self) { self->onChannelChanged(); }), d.get());
  d->localeSelector_ = TRY(getComboBoxText(b, "localeSelector"));
  d->onChannelChanged();
  d->systemVeskIndicator_ = TRY(getBox(b, "installSystemVeskIndicator"));
  gtk_widget_set_visible(GTK_WIDGET(d->systemVeskIndicator_), cfg.UseSystemVesk);
  return d;
}

void installDialog::onChannelChanged() {
  // Read before fill empties the list: a locale the new channel also offers stays selected,
  // otherwise its first one is taken.
  std::string keep = activeText(localeSelector_);
  if (keep.empty()) keep = ui_.common().Cfg->Locale;
  fill(localeSelector_, lookupList(Tables().BundleLocales, activeText(channelSelector_)), keep);
}

bool installDialog::run() { return runModal(ui_, dialog_); }

void installDialog::store() {
  ui_.common().Cfg->SetChannel(activeText(channelSelector_));
  ui_.common().Cfg->SetLocale(activeText(localeSelector_));
}

Status installDialog::onOk() {
  Common& c = ui_.common();
  store();
  TRY(c.Cfg->Sync());
  if (!c.NeedsInstall() && !c.ForceInstall) return {};

  progressDialog& p = ui_.progress();
  p.setTitle("Installing Vesk Browser");
  p.setText("Initializing installation process...");
  async::Async task;
  // The work borrows `task` from this stack frame, so it must have ended when run returns.
  p.run(task, [&c, &task] { c.DoInstall(task); });
  if (task.Err) return Fail(*task.Err);
  return {};
}

}  // namespace cloistra::ui

/*
 * Connects the widgets of the settings dialog with the configuration, using a ConfigForm as the
 * step between them. Building looks up the widgets, fills the fixed choices and connects the
 * signals; the first run then loads the configuration into the widgets. On OK the widgets are read
 * back into a form, which is stored in the shared Cfg and synced. The signal handlers touch only
 * the look and sensitivity of widgets, so nothing the user changes reaches the configuration
 * before OK.
 */
#include "gtk/config_dialog.h"

#include <string>

#include "config/config.h"
#include "gtk/dialogs.h"
#include "gtk/gtkui.h"
#include "gtk/widgets.h"
#include "launcher/tables.h"

namespace cloistra::ui {
namespace {

bool active(GtkToggleButton* b) { return gtk_toggle_button_get_active(b); }
// Taking void* lets widgets of different static types be passed without a cast at each call; the
// GTK macro does the conversion.
GtkToggleButton* toggle(void* w) { return GTK_TOGGLE_BUTTON(w); }
void sensitive(void* w, bool on) { gtk_widget_set_sensitive(GTK_WIDGET(w), on); }

// Copies the text, because the returned pointer belongs to the entry and does not outlast later
// edits.
std::string entryText(GtkEntry* e) { return gtk_entry_get_text(e); }
// An empty string leaves the entry as it is, so this cannot clear one; store() calls GTK directly
// for that.
void setEntry(GtkEntry* e, const std::string& s) {
  if (!s.empty()) gtk_entry_set_text(e, s.c_str());
}

// GTK returns a newly allocated name, or null when nothing is chosen. Null becomes an empty
// string, and g_free accepts it.
std::string chosenFolder(GtkFileChooserButton* c) {
  gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(c));
  std::string s = f ? f : "";
  g_free(f);
  return s;
}

}  // namespace

// The first widget that is missing ends the build with its error, and the unique_ptr frees the
// partly filled object. The signals below are connected only after the last lookup, so a failed
// build leaves no handler with a pointer to the freed object.
Result<std::unique_ptr<configDialog>> configDialog::build(gtkUI& ui, GtkBuilder* b) {
  std::unique_ptr<configDialog> d(new configDialog(ui));
  d->dialog_ = TRY(getDialog(b, "configDialog"));
  setUpDialog(ui, d->dialog_);
  d->veskConfigBox_ = TRY(getBox(b, "veskConfigBox"));
  d->veskProxyToggle_ = TRY(getCheckButton(b, "veskProxyToggle"));
  d->veskProxyConfigBox_ = TRY(getBox(b, "veskProxyConfigBox"));
  d->veskProxyType_ = TRY(getComboBoxText(b, "veskProxyType"));
  d->veskProxyAddress_ = TRY(getEntry(b, "veskProxyAddress"));
  d->veskProxyPort_ = TRY(getEntry(b, "veskProxyPort"));
  d->veskProxyAuthBox_ = TRY(getBox(b, "veskProxyAuthBox"));
  d->veskProxyUsername_ = TRY(getEntry(b, "veskProxyUsername"));
  d->veskProxyPassword_ = TRY(getEntry(b, "veskProxyPassword"));
  d->veskBridgeToggle_ = TRY(getCheckButton(b, "veskBridgeToggle"));
  d->veskBridgeConfigBox_ = TRY(getBox(b, "veskBridgeConfigBox"));
  d->veskBridgeInternal_ = TRY(getRadioButton(b, "veskBridgeInternal"));
  d->veskBridgeInternalBox_ = TRY(getBox(b, "veskBridgeInternalBox"));
  d->veskBridgeInternalType_ = TRY(getComboBoxText(b, "veskBridgeInternalType"));
  d->veskBridgeCustom_ = TRY(getRadioButton(b, "veskBridgeCustom"));
  d->veskBridgeCustomFrame_ = TRY(getFrame(b, "veskBridgeCustomFrame"));
  d->veskBridgeCustomEntry_ = TRY(getTextView(b, "veskBridgeCustomEntry"));
  d->veskSystemIndicator_ = TRY(getBox(b, "cfgSystemVeskIndicator"));
  d->pulseAudioSwitch_ = TRY(getSwitch(b, "pulseAudioSwitch"));
  d->avCodecSwitch_ = TRY(getSwitch(b, "avCodecSwitch"));
  d->circuitDisplaySwitch_ = TRY(getSwitch(b, "circuitDisplaySwitch"));
  d->amnesiacProfileBox_ = TRY(getBox(b, "amnesiacProfileBox"));
  d->amnesiacProfileSwitch_ = TRY(getSwitch(b, "amnesiacProfileSwitch"));
  d->displayBox_ = TRY(getBox(b, "displayBox"));
  d->displayEntry_ = TRY(getEntry(b, "displayEntry"));
  d->downloadsDirBox_ = TRY(getBox(b, "downloadsDirBox"));
  d->downloadsDirChooser_ = TRY(getFChooser(b, "downloadsDirChooser"));
  d->desktopDirBox_ = TRY(getBox(b, "desktopDirBox"));
  d->desktopDirChooser_ = TRY(getFChooser(b, "desktopDirChooser"));

  // The id and the visible text are the same string, which lets loadFromConfig select a row by the
  // configured value. The bridge transports below follow the same rule.
  for (const char* t : config::VeskProxyTypes) gtk_combo_box_text_append(d->veskProxyType_, t, t);
  for (const auto& [transport, lines] : Tables().Bridges) {
    gtk_combo_box_text_append(d->veskBridgeInternalType_, transport.c_str(), transport.c_str());
  }
  // Bridge lines are columns of addresses and keys: easier to check in a
  // fixed-width font.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(d->veskBridgeCustomEntry_), "monospace") != nullptr) {
    g_object_set(d->veskBridgeCustomEntry_, "monospace", TRUE, nullptr);
  }
  // The buffer is borrowed from the text view; no reference is taken, so it lasts only as long as
  // the view keeps it.
  d->veskBridgeCustomEntryBuf_ = gtk_text_view_get_buffer(d->veskBridgeCustomEntry_);
  d->entryInsensitive_ = gtk_text_tag_new("insensitive");
  g_object_set(d->entryInsensitive_, "foreground", "#878787", nullptr);
  // A tag must be in the buffer's own table before it can be applied to its text.
  gtk_text_tag_table_add(gtk_text_buffer_get_tag_table(d->veskBridgeCustomEntryBuf_), d->entryInsensitive_);
  g_object_unref(d->entryInsensitive_);  // the table holds it now

  // The handlers keep this raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // but the object must outlive any signal from these widgets.
  configDialog* self = d.get();
  // The swapped form passes `self` as the first argument in place of the widget. The plus sign
  // turns the lambda into a plain function pointer, which is why it cannot capture anything.
  g_signal_connect_swapped(d->veskProxyToggle_, "toggled", G_CALLBACK(+[](configDialog* s) {
                             sensitive(s->veskProxyConfigBox_, active(toggle(s->veskProxyToggle_)));
                           }),
                           self);
  g_signal_connect_swapped(d->veskProxyType_, "changed",
                           G_CALLBACK(+[](configDialog* s) { s->onProxyTypeChanged(); }), self);
  g_signal_connect_swapped(d->veskBridgeToggle_, "toggled", G_CALLBACK(+[](configDialog* s) {
                             sensitive(s->veskBridgeConfigBox_, active(toggle(s->veskBridgeToggle_)));
                             // The colour of the custom bridge text depends on this toggle as well
                             // as on the radio buttons, so both handlers refresh it.
                             s->updateBridgeEntrySensitive();
                           }),
                           self);
  // Changing the choice emits "toggled" on the button that goes off as well as on the one that
  // goes on. The handler works from the current state, so the last call settles the result.
  for (void* radio : {static_cast<void*>(d->veskBridgeInternal_), static_cast<void*>(d->veskBridgeCustom_)}) {
    g_signal_connect_swapped(radio, "toggled", G_CALLBACK(+[](configDialog* s) { s->onBridgeTypeChanged(); }), self);
  }
  return d;
}

bool configDialog::run() {
  loadFromConfig();
  return runModal(ui_, dialog_);
}

void configDialog::loadFromConfig() {
  // Once only: after an error the dialog comes back with what the user typed.
  if (loaded_) return;
  const config::Config& cfg = *ui_.common().Cfg;
  ConfigForm f = FormFromConfig(cfg);

  gtk_toggle_button_set_active(toggle(veskProxyToggle_), f.useProxy);
  // An id that matches no row leaves the selection as it was.
  gtk_combo_box_set_active_id(GTK_COMBO_BOX(veskProxyType_), f.proxyType.c_str());
  // Called directly because "changed" is not emitted when the row was already selected.
  onProxyTypeChanged();
  setEntry(veskProxyAddress_, f.proxyAddress);
  setEntry(veskProxyPort_, f.proxyPort);
  setEntry(veskProxyUsername_, f.proxyUsername);
  setEntry(veskProxyPassword_, f.proxyPassword);

  gtk_toggle_button_set_active(toggle(veskBridgeToggle_), f.useBridges);
  // A radio button that is on ignores being set to false; it goes off when another in its group
  // goes on. With custom bridges configured, it is therefore the later call on veskBridgeCustom_
  // that makes the switch.
  gtk_toggle_button_set_active(toggle(veskBridgeInternal_), !f.useCustomBridges);
  gtk_combo_box_set_active_id(GTK_COMBO_BOX(veskBridgeInternalType_), f.internalBridgeType.c_str());
  gtk_toggle_button_set_active(toggle(veskBridgeCustom_), f.useCustomBridges);
  gtk_text_buffer_set_text(veskBridgeCustomEntryBuf_, f.customBridges.c_str(), -1);
  // Must follow gtk_text_buffer_set_text: the new text carries no tags, so the grey colour has to
  // be applied again.
  onBridgeTypeChanged();

  // "toggled" fires only on a change. If a box already had the configured state, its handler did
  // not run, so the sensitivity is set here in any case.
  sensitive(veskProxyConfigBox_, active(toggle(veskProxyToggle_)));
  sensitive(veskBridgeConfigBox_, active(toggle(veskBridgeToggle_)));
  // The daemon's options do not apply to a daemon the user runs himself.
  sensitive(veskConfigBox_, !cfg.UseSystemVesk);
  gtk_widget_set_visible(GTK_WIDGET(veskSystemIndicator_), cfg.UseSystemVesk);

  gtk_switch_set_active(pulseAudioSwitch_, f.pulseAudio);
  gtk_switch_set_active(avCodecSwitch_, f.avCodec);
  gtk_switch_set_active(circuitDisplaySwitch_, f.circuitDisplay);
  gtk_switch_set_active(amnesiacProfileSwitch_, f.amnesiacProfile);
  setEntry(displayEntry_, f.display);
  // Without a configured folder the chooser keeps its own default.
  if (!f.downloadsDir.empty()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(downloadsDirChooser_), f.downloadsDir.c_str());
  }
  if (!f.desktopDir.empty()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(desktopDirChooser_), f.desktopDir.c_str());
  }

  // Hiding these rows affects only the display: readForm reads their widgets whether they are
  // visible or not.
  bool advanced = ShowAdvanced(cfg, ui_.common().AdvancedConfig);
  for (void* row : {static_cast<void*>(amnesiacProfileBox_), static_cast<void*>(displayBox_),
                    static_cast<void*>(downloadsDirBox_), static_cast<void*>(desktopDirBox_)}) {
    gtk_widget_set_visible(GTK_WIDGET(row), advanced);
  }
  loaded_ = true;
}

// The comparison needs the exact text of the row; under any other spelling the credentials would
// stay enabled.
void configDialog::onProxyTypeChanged() {
  // SOCKS 4 has no user name and password.
  sensitive(veskProxyAuthBox_, activeText(veskProxyType_) != "SOCKS 4");
}

// Whatever is not internal counts as custom, so exactly one of the two areas is sensitive.
void configDialog::onBridgeTypeChanged() {
  bool internal = active(toggle(veskBridgeInternal_));
  sensitive(veskBridgeInternalBox_, internal);
  sensitive(veskBridgeCustomFrame_, !internal);
  updateBridgeEntrySensitive();
}

// The text keeps its normal colour only while bridges are on and the custom choice is active;
// otherwise all of it turns grey. The bounds are fetched on each call because text iterators do
// not survive changes to the buffer.
void configDialog::updateBridgeEntrySensitive() {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(veskBridgeCustomEntryBuf_, &start, &end);
  if (!active(toggle(veskBridgeInternal_)) && active(toggle(veskBridgeToggle_))) {
    gtk_text_buffer_remove_tag(veskBridgeCustomEntryBuf_, entryInsensitive_, &start, &end);
  } else {
    gtk_text_buffer_apply_tag(veskBridgeCustomEntryBuf_, entryInsensitive_, &start, &end);
  }
}

// Takes the values as they stand, without checking them and including those of greyed-out widgets.
// Switching the proxy off therefore still passes its address on in the form.
ConfigForm configDialog::readForm() const {
  ConfigForm f;
  f.useProxy = active(toggle(veskProxyToggle_));
  f.proxyType = activeText(veskProxyType_);
  f.proxyAddress = entryText(veskProxyAddress_);
  f.proxyPort = entryText(veskProxyPort_);
  f.proxyUsername = entryText(veskProxyUsername_);
  f.proxyPassword = entryText(veskProxyPassword_);
  f.useBridges = active(toggle(veskBridgeToggle_));
  f.internalBridgeType = activeText(veskBridgeInternalType_);
  f.useCustomBridges = active(toggle(veskBridgeCustom_));
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(veskBridgeCustomEntryBuf_, &start, &end);
  // Returns a new string that must be freed; FALSE leaves out text marked invisible.
  gchar* text = gtk_text_buffer_get_text(veskBridgeCustomEntryBuf_, &start, &end, FALSE);
  f.customBridges = text ? text : "";
  g_free(text);
  f.pulseAudio = gtk_switch_get_active(pulseAudioSwitch_);
  f.avCodec = gtk_switch_get_active(avCodecSwitch_);
  f.circuitDisplay = gtk_switch_get_active(circuitDisplaySwitch_);
  f.amnesiacProfile = gtk_switch_get_active(amnesiacProfileSwitch_);
  f.display = entryText(displayEntry_);
  f.downloadsDir = chosenFolder(downloadsDirChooser_);
  f.desktopDir = chosenFolder(desktopDirChooser_);
  return f;
}

// If storing fails, its error is returned and Sync is not called.
Status configDialog::onOk() {
  TRY(store());
  return ui_.common().Cfg->Sync();
}

Status configDialog::store() {
  ConfigForm f = readForm();
  // The status is held back rather than returned at once, so that the entries are updated even
  // when storing fails.
  Status st = StoreConfigForm(*ui_.common().Cfg, f);
  // The entries show what was stored: SOCKS 4 keeps no credentials.
  if (f.proxyUsername.empty()) gtk_entry_set_text(veskProxyUsername_, "");
  if (f.proxyPassword.empty()) gtk_entry_set_text(veskProxyPassword_, "");
  return st;
}

}  // namespace cloistra::ui

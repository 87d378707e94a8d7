// The configuration dialog: the daemon's upstream proxy and bridges, and
// the sandbox options. It only moves values between its widgets and a
// ConfigForm; the rules live in the launcher library.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "core/error.h"
#include "launcher/config_form.h"

namespace cloistra::ui {

class gtkUI;

class configDialog {
 public:
  static Result<std::unique_ptr<configDialog>> build(gtkUI& ui, GtkBuilder* b);
  // Fills the widgets from the configuration the first time, runs the
  // dialog modally and hides it; true exactly when answered OK.
  bool run();
  // Validates the widgets' values, stores them and saves the configuration;
  // the first bad value is returned and the user's input stays as typed.
  Status onOk();
  // What onOk stores, without saving it.
  Status store();

 private:
  explicit configDialog(gtkUI& ui) : ui_(ui) {}
  void loadFromConfig();
  void onProxyTypeChanged();
  void onBridgeTypeChanged();
  void updateBridgeEntrySensitive();
  ConfigForm readForm() const;

  friend struct configDialogTestPeer;
  bool loaded_ = false;
  gtkUI& ui_;
  GtkDialog* dialog_ = nullptr;
  GtkBox* veskConfigBox_ = nullptr;
  GtkCheckButton* veskProxyToggle_ = nullptr;
  GtkBox* veskProxyConfigBox_ = nullptr;
  GtkComboBoxText* veskProxyType_ = nullptr;
  GtkEntry* veskProxyAddress_ = nullptr;
  GtkEntry* veskProxyPort_ = nullptr;
  GtkBox* veskProxyAuthBox_ = nullptr;
  GtkEntry* veskProxyUsername_ = nullptr;
  GtkEntry* veskProxyPassword_ = nullptr;
  GtkCheckButton* veskBridgeToggle_ = nullptr;
  GtkBox* veskBridgeConfigBox_ = nullptr;
  GtkRadioButton* veskBridgeInternal_ = nullptr;
  GtkBox* veskBridgeInternalBox_ = nullptr;
  GtkComboBoxText* veskBridgeInternalType_ = nullptr;
  GtkRadioButton* veskBridgeCustom_ = nullptr;
  GtkFrame* veskBridgeCustomFrame_ = nullptr;
  GtkTextView* veskBridgeCustomEntry_ = nullptr;
  GtkTextBuffer* veskBridgeCustomEntryBuf_ = nullptr;
  GtkTextTag* entryInsensitive_ = nullptr;
  GtkBox* veskSystemIndicator_ = nullptr;
  GtkSwitch* pulseAudioSwitch_ = nullptr;
  GtkSwitch* avCodecSwitch_ = nullptr;
  GtkSwitch* circuitDisplaySwitch_ = nullptr;
  GtkBox* amnesiacProfileBox_ = nullptr;
  GtkSwitch* amnesiacProfileSwitch_ = nullptr;
  GtkBox* displayBox_ = nullptr;
  GtkEntry* displayEntry_ = nullptr;
  GtkBox* downloadsDirBox_ = nullptr;
  GtkFileChooserButton* downloadsDirChooser_ = nullptr;
  GtkBox* desktopDirBox_ = nullptr;
  GtkFileChooserButton* desktopDirChooser_ = nullptr;
};

}  // namespace cloistra::ui

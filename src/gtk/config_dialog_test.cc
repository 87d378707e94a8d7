// The configuration dialog's widgets on a private Xvfb: what the first
// showing fills in and greys out, and what OK stores or refuses with which
// message, as the user would meet it. A screenshot of each dialog is kept.
#include "gtk/config_dialog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "config/config.h"
#include "core/fsutil.h"
#include "gtk/dialogs.h"
#include "gtk/gtkui.h"
#include "gtk/testutil/desktop.h"
#include "gtk/testutil/screen.h"
#include "x11/testutil/testutil.h"

namespace cloistra::ui {

struct configDialogTestPeer {
  static void load(configDialog& d) { d.loadFromConfig(); }
  static void reset(configDialog& d) { d.loaded_ = false; }
  static GtkDialog* dialog(configDialog& d) { return d.dialog_; }
  static configDialog& of(gtkUI& ui) { return *ui.configDlg().value(); }
};

namespace {

using Peer = configDialogTestPeer;

using Desktop = testing::PrivateDesktop;
Desktop* const desktop = static_cast<Desktop*>(::testing::AddGlobalTestEnvironment(new Desktop));

using testing::FrontEnd;

GtkWidget* widget(configDialog& d, const char* id) {
  // Every widget hangs below the dialog; look it up by its builder name.
  GtkWidget* found = nullptr;
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* w) {
    if (found != nullptr) return;
    if (g_strcmp0(gtk_buildable_get_name(GTK_BUILDABLE(w)), id) == 0) {
      found = w;
      return;
    }
    if (GTK_IS_CONTAINER(w)) {
      GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
      for (GList* k = kids; k != nullptr; k = k->next) walk(GTK_WIDGET(k->data));
      g_list_free(kids);
    }
    // Frame labels are widgets of their own, outside the children list.
    if (GTK_IS_FRAME(w)) {
      if (GtkWidget* l = gtk_frame_get_label_widget(GTK_FRAME(w))) walk(l);
    }
  };
  walk(GTK_WIDGET(Peer::dialog(d)));
  EXPECT_NE(found, nullptr) << id;
  return found;
}

void setText(configDialog& d, const char* id, const char* text) {
  gtk_entry_set_text(GTK_ENTRY(widget(d, id)), text);
}
void setActive(configDialog& d, const char* id, bool on) {
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget(d, id)), on);
}
bool sensitive(configDialog& d, const char* id) { return gtk_widget_get_sensitive(widget(d, id)); }
bool visible(configDialog& d, const char* id) { return gtk_widget_get_visible(widget(d, id)); }

void pump() {
  for (int i = 0; i < 20; ++i) {
    while (gtk_events_pending()) gtk_main_iteration();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class ConfigDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ui = &FrontEnd();
    cfg = ui->common().Cfg.get();
    d = &Peer::of(*ui);
    Peer::reset(*d);
  }
  gtkUI* ui;
  config::Config* cfg;
  configDialog* d;
};

TEST_F(ConfigDialog, FirstShowingFillsAndGreysAsTheConfigurationSays) {
  cfg->Vesk.SetProxyType("SOCKS 4");
  cfg->Vesk.SetProxyAddress("127.0.0.1");
  cfg->UseSystemVesk = true;
  Peer::load(*d);
  // SOCKS 4 has no credentials; a system daemon takes no daemon options.
  EXPECT_FALSE(sensitive(*d, "veskProxyAuthBox"));
  EXPECT_FALSE(sensitive(*d, "veskConfigBox"));
  EXPECT_TRUE(visible(*d, "cfgSystemVeskIndicator"));
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(widget(*d, "veskProxyAddress"))), "127.0.0.1");
  for (const char* row : {"amnesiacProfileBox", "displayBox", "downloadsDirBox", "desktopDirBox"}) {
    EXPECT_FALSE(visible(*d, row)) << row;
  }
  // Switching to SOCKS 5 makes the credentials editable.
  gtk_combo_box_set_active_id(GTK_COMBO_BOX(widget(*d, "veskProxyType")), "SOCKS 5");
  EXPECT_TRUE(sensitive(*d, "veskProxyAuthBox"));
  // Filled once: a second showing keeps what the user typed.
  setText(*d, "veskProxyAddress", "typed by the user");
  Peer::load(*d);
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(widget(*d, "veskProxyAddress"))), "typed by the user");

  // Keep a picture of the dialog as a user sees it.
  cfg->UseSystemVesk = false;
  Peer::reset(*d);
  Peer::load(*d);
  gtk_widget_show(GTK_WIDGET(Peer::dialog(*d)));
  pump();
  auto screen = testing::Screen::Open();
  ASSERT_TRUE(screen);
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(Peer::dialog(*d)), &a);
  int dw = 0, dh = 0;
  gtk_window_get_default_size(GTK_WINDOW(Peer::dialog(*d)), &dw, &dh);
  EXPECT_EQ(dw, 480);
  EXPECT_EQ(dh, 460);
  EXPECT_GE(a.width, 480);
  int ox = 0, oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(Peer::dialog(*d))), &ox, &oy);
  auto cap = (*screen)->Grab(ox, oy, a.width, a.height);
  ASSERT_TRUE(cap);
  // Something was drawn: the dialog is not one flat colour.
  EXPECT_GT(cap->CountOther(ox, oy, a.width, a.height, cap->At(ox + 2, oy + 2), 8), 1000);
  EXPECT_TRUE(cap->Save("config-dialog"));
  gtk_widget_hide(GTK_WIDGET(Peer::dialog(*d)));
  pump();
}

TEST_F(ConfigDialog, OkRefusesBadInputWithItsMessageAndKeepsIt) {
  Peer::load(*d);
  setActive(*d, "veskProxyToggle", true);
  gtk_combo_box_set_active_id(GTK_COMBO_BOX(widget(*d, "veskProxyType")), "SOCKS 5");
  setText(*d, "veskProxyPort", "1080");
  struct Case {
    const char* address;
    const char* user;
    const char* pass;
    const char* want;
  };
  const Case cases[] = {
      {"localhost", "", "", "Malformed proxy address: 'localhost'"},
      {"127.0.0.1", "u", "", "Both a proxy username and password must be specified."},
      {"127.0.0.1", "", "p", "Both a proxy username and password must be specified."},
  };
  for (const auto& c : cases) {
    setText(*d, "veskProxyAddress", c.address);
    setText(*d, "veskProxyUsername", c.user);
    setText(*d, "veskProxyPassword", c.pass);
    auto st = d->onOk();
    ASSERT_FALSE(st) << c.address;
    EXPECT_EQ(st.error().What(), c.want);
    // The input stays as typed, for the user to mend.
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(widget(*d, "veskProxyAddress"))), c.address);
  }
  setText(*d, "veskProxyAddress", "127.0.0.1");
  setText(*d, "veskProxyUsername", "");
  setText(*d, "veskProxyPassword", "");
  setText(*d, "veskProxyPort", "65536");
  auto st = d->onOk();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "Malformed proxy port: '65536'");
}

TEST_F(ConfigDialog, OkStoresAndSavesGoodInput) {
  Peer::load(*d);
  setActive(*d, "veskProxyToggle", true);
  gtk_combo_box_set_active_id(GTK_COMBO_BOX(widget(*d, "veskProxyType")), "SOCKS 4");
  setText(*d, "veskProxyAddress", "::1");
  setText(*d, "veskProxyPort", "1080");
  setText(*d, "veskProxyUsername", "u");
  setText(*d, "veskProxyPassword", "p");
  gtk_switch_set_active(GTK_SWITCH(widget(*d, "pulseAudioSwitch")), TRUE);
  ASSERT_TRUE(d->onOk());
  // SOCKS 4 clears the credentials, in the entries too.
  EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(widget(*d, "veskProxyUsername"))), "");
  auto saved = config::New("test");
  ASSERT_TRUE(saved) << saved.error().What();
  EXPECT_TRUE((*saved)->Vesk.UseProxy);
  EXPECT_EQ((*saved)->Vesk.ProxyType, "SOCKS 4");
  EXPECT_EQ((*saved)->Vesk.ProxyAddress, "::1");
  EXPECT_EQ((*saved)->Vesk.ProxyUsername, "");
  EXPECT_TRUE((*saved)->Sandbox.EnablePulseAudio);
}

// The version text comes from the update service; servers may read the
// body as markup, so it must arrive as text.
TEST(UpdateNotification, TheVersionTextIsEscaped) {
  struct Case {
    const char* version;
    const char* body;
  };
  const Case cases[] = {
      {"13.0.1", "Please restart to update to version 13.0.1."},
      {"13.0<b>1</b>", "Please restart to update to version 13.0&lt;b&gt;1&lt;/b&gt;."},
      {"1 & <a href='x'>", "Please restart to update to version 1 &amp; &lt;a href=&apos;x&apos;&gt;."},
      // The bus carries only UTF-8: a byte that is none arrives as the
      // replacement character, not as a body the bus library drops.
      {"13.0\xff", "Please restart to update to version 13.0\xef\xbf\xbd."},
      {"13\xf0\x28<b>", "Please restart to update to version 13\xef\xbf\xbd(&lt;b&gt;."},
  };
  for (const auto& c : cases) {
    std::string body = updateNotificationBody(c.version);
    EXPECT_EQ(body, c.body) << c.version;
    EXPECT_TRUE(g_utf8_validate(body.c_str(), -1, nullptr)) << c.version;
  }
}

}  // namespace
}  // namespace cloistra::ui

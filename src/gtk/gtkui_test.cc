// The GTK front end on a private Xvfb: the interface description, the
// progress dialog driven by a task as the workflows drive it, clicked and
// closed through the X server, the message boxes, and the background check
// that a run must outwait.
#include "gtk/gtkui.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/fsutil.h"
#include "core/mapped_testing.h"
#include "data/asset.h"
#include "gtk/config_dialog.h"
#include "gtk/dialogs.h"
#include "gtk/progress.h"
#include "gtk/testutil/desktop.h"
#include "gtk/testutil/screen.h"
#include "gtk/widgets.h"
#include "process/process.h"
#include "x11/testutil/testutil.h"

namespace cloistra::ui {

struct gtkUITestPeer {
  static void setCheck(gtkUI& ui, std::function<std::optional<installer::UpdateEntry>(async::Async&)> f) {
    ui.checkUpdate_ = std::move(f);
  }
  static std::optional<Status> loop(gtkUI& ui) { return ui.browserLoop(); }
  static std::optional<Status> check(gtkUI& ui, Chan<Status>& browserExit,
                                     std::optional<installer::UpdateEntry>& found) {
    return ui.backgroundCheck(browserExit, found);
  }
};

namespace {

using namespace std::chrono_literals;
using testing::Capture;
using testing::Rgb;
using testing::Screen;

using Desktop = testing::PrivateDesktop;
Desktop* const desktop = static_cast<Desktop*>(::testing::AddGlobalTestEnvironment(new Desktop));

using testing::FrontEnd;

// Runs `f` on the interface thread (inside whatever toolkit loop it is in)
// and returns its result; for use from other threads.
template <class F>
auto onUi(F f) -> decltype(f()) {
  using R = decltype(f());
  Chan<R> out(1);
  auto* job = new std::function<void()>([&] { out.Send(f()); });
  g_idle_add(
      [](gpointer p) {
        auto* j = static_cast<std::function<void()>*>(p);
        (*j)();
        delete j;
        return G_SOURCE_REMOVE;
      },
      job);
  return *out.Recv();
}

struct Point {
  int x, y;
};

// The centre of `w` on the screen.
Point centreOf(GtkWidget* w) {
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  GtkWidget* top = gtk_widget_get_toplevel(w);
  int tx = 0, ty = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(w, top, a.width / 2, a.height / 2, &tx, &ty);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  return {ox + tx, oy + ty};
}

std::string labelText(GtkLabel* l) { return gtk_label_get_text(l); }

// Waits until `pred` holds on the interface thread.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3000ms) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (onUi(pred)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The icon's inner arch and shield colours, as scripts/make-artwork draws them.
constexpr Rgb kArchInner{36, 54, 104};
constexpr Rgb kArch{238, 232, 214};

TEST(GtkInterface, DescriptionHoldsEveryWidgetWithItsClass) {
  (void)FrontEnd();
  GtkBuilder* b = gtk_builder_new();
  std::string desc = data::Asset("ui/gtkui.ui").value();
  ASSERT_NE(gtk_builder_add_from_string(b, desc.data(), desc.size(), nullptr), 0u);
  struct Case {
    const char* id;
    GType type;
  } cases[] = {
      {"progressDialog", GTK_TYPE_DIALOG}, {"progressIcon", GTK_TYPE_IMAGE},
      {"progressText", GTK_TYPE_LABEL}, {"progressSpinner", GTK_TYPE_SPINNER},
      {"progressCancelButton", GTK_TYPE_BUTTON}, {"installDialog", GTK_TYPE_DIALOG},
      {"installLogo", GTK_TYPE_IMAGE}, {"channelSelector", GTK_TYPE_COMBO_BOX_TEXT},
      {"localeSelector", GTK_TYPE_COMBO_BOX_TEXT}, {"installSystemVeskIndicator", GTK_TYPE_BOX},
      {"configDialog", GTK_TYPE_DIALOG}, {"veskConfigBox", GTK_TYPE_BOX},
      {"veskProxyToggle", GTK_TYPE_CHECK_BUTTON}, {"veskProxyConfigBox", GTK_TYPE_BOX},
      {"veskProxyType", GTK_TYPE_COMBO_BOX_TEXT}, {"veskProxyAddress", GTK_TYPE_ENTRY},
      {"veskProxyPort", GTK_TYPE_ENTRY}, {"veskProxyAuthBox", GTK_TYPE_BOX},
      {"veskProxyUsername", GTK_TYPE_ENTRY}, {"veskProxyPassword", GTK_TYPE_ENTRY},
      {"veskBridgeToggle", GTK_TYPE_CHECK_BUTTON}, {"veskBridgeConfigBox", GTK_TYPE_BOX},
      {"veskBridgeInternal", GTK_TYPE_RADIO_BUTTON}, {"veskBridgeInternalBox", GTK_TYPE_BOX},
      {"veskBridgeInternalType", GTK_TYPE_COMBO_BOX_TEXT}, {"veskBridgeCustom", GTK_TYPE_RADIO_BUTTON},
      {"veskBridgeCustomFrame", GTK_TYPE_FRAME}, {"veskBridgeCustomEntry", GTK_TYPE_TEXT_VIEW},
      {"cfgSystemVeskIndicator", GTK_TYPE_BOX}, {"pulseAudioSwitch", GTK_TYPE_SWITCH},
      {"avCodecSwitch", GTK_TYPE_SWITCH}, {"circuitDisplaySwitch", GTK_TYPE_SWITCH},
      {"amnesiacProfileBox", GTK_TYPE_BOX}, {"amnesiacProfileSwitch", GTK_TYPE_SWITCH},
      {"displayBox", GTK_TYPE_BOX}, {"displayEntry", GTK_TYPE_ENTRY},
      {"downloadsDirBox", GTK_TYPE_BOX}, {"downloadsDirChooser", GTK_TYPE_FILE_CHOOSER_BUTTON},
      {"desktopDirBox", GTK_TYPE_BOX}, {"desktopDirChooser", GTK_TYPE_FILE_CHOOSER_BUTTON},
  };
  for (const auto& c : cases) {
    GObject* o = gtk_builder_get_object(b, c.id);
    ASSERT_NE(o, nullptr) << c.id;
    EXPECT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(o, c.type)) << c.id << " is " << G_OBJECT_TYPE_NAME(o);
  }
  // The two radio buttons share one group.
  GSList* group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(gtk_builder_get_object(b, "veskBridgeCustom")));
  EXPECT_NE(g_slist_find(group, gtk_builder_get_object(b, "veskBridgeInternal")), nullptr);

  struct Window {
    const char* id;
    int width, height;
    const char* title;
  } windows[] = {{"progressDialog", 400, 220, nullptr},
                 {"installDialog", 420, 260, "Cloistra Installation"},
                 {"configDialog", 480, 460, nullptr}};
  for (const auto& w : windows) {
    GtkWindow* win = GTK_WINDOW(gtk_builder_get_object(b, w.id));
    int dw = 0, dh = 0;
    gtk_window_get_default_size(win, &dw, &dh);
    EXPECT_EQ(dw, w.width) << w.id;
    EXPECT_EQ(dh, w.height) << w.id;
    EXPECT_EQ(gtk_window_get_type_hint(win), GDK_WINDOW_TYPE_HINT_DIALOG) << w.id;
    const char* title = gtk_window_get_title(win);
    if (w.title) EXPECT_STREQ(title, w.title) << w.id;
    else EXPECT_EQ(title, nullptr) << w.id;
  }
  GtkEntry* port = GTK_ENTRY(gtk_builder_get_object(b, "veskProxyPort"));
  EXPECT_EQ(gtk_entry_get_max_length(port), 5);
  EXPECT_EQ(gtk_entry_get_width_chars(port), 5);
  GtkEntry* password = GTK_ENTRY(gtk_builder_get_object(b, "veskProxyPassword"));
  EXPECT_FALSE(gtk_entry_get_visibility(password));
  EXPECT_EQ(gtk_entry_get_invisible_char(password), static_cast<gunichar>('*'));
  EXPECT_STREQ(gtk_entry_get_placeholder_text(password), "(Optional)");
  EXPECT_TRUE(gtk_spinner_get_type() && GTK_IS_SPINNER(gtk_builder_get_object(b, "progressSpinner")));
  gboolean active = FALSE;
  g_object_get(gtk_builder_get_object(b, "progressSpinner"), "active", &active, nullptr);
  EXPECT_TRUE(active) << "the spinner spins all the time";

  // Lookups check the class and name what they found.
  auto wrong = getBox(b, "progressText");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().What(), "unexpected GtkBuilder object: GtkLabel \"progressText\"");
  auto missing = getLabel(b, "noSuchLabel");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().What(), "no object with id \"noSuchLabel\" in the interface description");
  g_object_unref(b);
}

TEST(GtkInterface, ImagesComeFromTheAssetStore) {
  (void)FrontEnd();
  struct Case {
    const char* name;
    int w, h;
  } cases[] = {{"ui/default48.png", 48, 48}, {"ui/vbb-logo.png", 115, 80}};
  for (const auto& c : cases) {
    auto pb = pixbufFromAsset(c.name);
    ASSERT_TRUE(pb) << pb.error().What();
    EXPECT_EQ(gdk_pixbuf_get_width(*pb), c.w) << c.name;
    EXPECT_EQ(gdk_pixbuf_get_height(*pb), c.h) << c.name;
    g_object_unref(*pb);
  }
  EXPECT_FALSE(pixbufFromAsset("ui/none.png"));
  // A text asset is no image: the loader says so instead of giving garbage.
  auto notImage = pixbufFromAsset("ui/channels.png");
  EXPECT_FALSE(notImage);
}

// A task body in the workflows' style, scripted per test; `script` runs on
// the task and returns the error to leave.
struct Scripted {
  async::Async task;
  std::atomic<bool> cancelSeen{false};
  Clock::time_point donePostedAt{};
  void run(progressDialog& p, const std::function<std::optional<Error>(async::Async&)>& script) {
    p.setTitle("Launching Vesk Browser");
    p.setText("Initializing startup process...");
    p.run(task, [this, script] {
      task.Err.reset();
      task.Err = script(task);
      (void)task.Cancel.TryRecv();
      donePostedAt = Clock::now();
      (void)task.Done.TrySend(true);
    });
  }
};

TEST(ProgressDialog, ShowsTextsFollowsTheCancelSwitchAndEndsWithTheTask) {
  gtkUI& ui = FrontEnd();
  progressDialog& p = ui.progress();
  auto screen = Screen::Open();
  ASSERT_TRUE(screen);
  Scripted s;
  s.run(p, [&](async::Async& t) -> std::optional<Error> {
    t.Progress("Bootstrap: Handshaking with a relay");
    EXPECT_TRUE(eventually([&] { return labelText(p.textLabel()) == "Bootstrap: Handshaking with a relay"; }));
    auto win = (*screen)->WaitWindow("Launching Vesk Browser", 3000ms);
    EXPECT_TRUE(win.has_value()) << "mapped with its title";
    if (win) {
      std::this_thread::sleep_for(300ms);  // let the label's new text be drawn
      auto cap = (*screen)->Grab(*win);
      EXPECT_TRUE(cap);
      if (cap) {
        (void)cap->Save("progress-dialog");
        EXPECT_GT(cap->Count(win->x, win->y, win->width, win->height, kArchInner, 10), 20) << "the icon is drawn";
        EXPECT_GT(cap->Count(win->x, win->y, win->width, win->height, kArch, 10), 40) << "the icon is drawn";
        EXPECT_GT(cap->Count(win->x, win->y, win->width, win->height, Rgb{46, 52, 54}, 40), 50) << "text is drawn";
        // The spinner, centred below the text, from the launcher's own
        // images in the theme's text colour: the head of the ring at full
        // strength, the tail fading into the background.
        int cx = win->x + win->width / 2, cy = win->y + 140;
        EXPECT_GT(cap->Count(cx - 20, cy - 20, 40, 40, Rgb{46, 52, 54}, 24), 8) << "the spinner is drawn";
        EXPECT_GT(cap->CountOther(cx - 20, cy - 20, 40, 40, Rgb{46, 52, 54}, 60) -
                      cap->Count(cx - 20, cy - 20, 40, 40, Rgb{246, 245, 244}, 4), 40)
            << "with its fading tail";
        EXPECT_EQ(cap->CountOther(cx - 60, cy - 20, 20, 40, Rgb{246, 245, 244}, 4), 0)
            << "at the size of the theme's spinner";
      }
    }
    // The theme's vector image would bring the vector renderer into the
    // launcher for the whole run.
    EXPECT_FALSE(testutil::LibraryMapped("librsvg")) << "the spinner needs no vector renderer";
    // Each switch is taken by the poller, which applies it right away.
    t.PostToUI(false);
    EXPECT_FALSE(onUi([&] { return gtk_widget_get_sensitive(GTK_WIDGET(p.cancelButton())) == TRUE; }));
    t.PostToUI(true);
    EXPECT_TRUE(onUi([&] { return gtk_widget_get_sensitive(GTK_WIDGET(p.cancelButton())) == TRUE; }));
    return std::nullopt;
  });
  EXPECT_FALSE(s.task.Err);
  EXPECT_FALSE(s.task.CancelRequested()) << "a finished task gets no cancel request";
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(p.dialog()))) << "hidden once done";
}

// A daemon's bootstrap events can come faster than the dialog's ten texts a
// second: the task is never held up by them, and the dialog catches up with
// the newest.
TEST(ProgressDialog, FastTextsNeverHoldTheTaskUpAndTheNewestIsShown) {
  gtkUI& ui = FrontEnd();
  progressDialog& p = ui.progress();
  Scripted s;
  Clock::duration posting{};
  s.run(p, [&](async::Async& t) -> std::optional<Error> {
    auto t0 = Clock::now();
    for (int i = 1; i <= 40; ++i) t.Progress(fmt::format("Bootstrap: step {}", i));
    posting = Clock::now() - t0;
    EXPECT_TRUE(eventually([&] { return labelText(p.textLabel()) == "Bootstrap: step 40"; }))
        << onUi([&] { return labelText(p.textLabel()); });
    return std::nullopt;
  });
  EXPECT_LT(posting, 500ms) << "40 texts took as long as 40 polls";
  EXPECT_FALSE(s.task.Err);
}

// The daemon chooses the bootstrap's summary texts, up to a reply line's
// length: a long one must not grow the dialog past the screen, where its
// Cancel button could no longer be reached.
TEST(ProgressDialog, LongTextKeepsTheDialogOnTheScreen) {
  gtkUI& ui = FrontEnd();
  progressDialog& p = ui.progress();
  auto screen = Screen::Open();
  ASSERT_TRUE(screen);
  GdkRectangle area{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  std::string words;
  for (int i = 0; i < 20000; ++i) words += "relay ";
  for (const std::string& summary : {words, std::string(120000, 'x')}) {
    SCOPED_TRACE(summary.substr(0, 12));
    Scripted s;
    s.run(p, [&](async::Async& t) -> std::optional<Error> {
      t.Progress("Bootstrap: " + summary);
      EXPECT_TRUE(eventually([&] { return labelText(p.textLabel()) == "Bootstrap: " + summary; }));
      EXPECT_TRUE((*screen)->WaitWindow("Launching Vesk Browser", 3000ms).has_value());
      std::this_thread::sleep_for(300ms);  // let the dialog take its new size
      auto size = onUi([&] {
        GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(p.dialog()));
        return std::pair(gdk_window_get_width(w), gdk_window_get_height(w));
      });
      EXPECT_LE(size.first, area.width);
      EXPECT_LE(size.second, area.height);
      Point at = onUi([&] { return centreOf(GTK_WIDGET(p.cancelButton())); });
      EXPECT_LT(at.x, area.width);
      EXPECT_LT(at.y, area.height) << "the Cancel button is off the screen";
      if (auto cap = (*screen)->Grab(0, 0, area.width, area.height)) (void)cap->Save("progress-dialog-long-text");
      return std::nullopt;
    });
    EXPECT_FALSE(s.task.Err);
  }
}

TEST(ProgressDialog, AFailingTaskEndsTheDialogWithoutACancelRequest) {
  gtkUI& ui = FrontEnd();
  Scripted s;
  auto started = Clock::now();
  s.run(ui.progress(), [](async::Async&) -> std::optional<Error> { return Error("vesk: bootstrap failed"); });
  EXPECT_LT(Clock::now() - started, 2s);
  ASSERT_TRUE(s.task.Err);
  EXPECT_EQ(s.task.Err->What(), "vesk: bootstrap failed");
  EXPECT_FALSE(s.task.CancelRequested());
  EXPECT_EQ(s.task.Cancel.Size(), 0u);
}

// The user's cancel: the Cancel button clicked through the X server, or the
// window closed through the window manager's request. Either way the
// interface waits for the task's Done, and the task's late progress texts
// never hold it up although nobody reads them any more.
TEST(ProgressDialog, ClickOrCloseCancelsAndWaitsForTheTask) {
  gtkUI& ui = FrontEnd();
  progressDialog& p = ui.progress();
  auto screen = Screen::Open();
  ASSERT_TRUE(screen);
  for (bool click : {true, false}) {
    SCOPED_TRACE(click ? "Cancel clicked" : "window closed");
    Scripted s;
    s.run(p, [&](async::Async& t) -> std::optional<Error> {
      t.Progress("Bootstrap: Loading relay descriptors");
      auto win = (*screen)->WaitWindow("Launching Vesk Browser", 3000ms);
      EXPECT_TRUE(win.has_value());
      if (!win) return Error("no window");
      if (click) {
        std::this_thread::sleep_for(200ms);
        Point at = onUi([&] { return centreOf(GTK_WIDGET(p.cancelButton())); });
        EXPECT_TRUE(testing::Click(desktop->xvfb->Display(), at.x, at.y));
      } else {
        (*screen)->RequestClose(win->id);
      }
      bool cancelled = WaitAny({&t.Cancel}, 5s).has_value();
      EXPECT_TRUE(cancelled);
      (void)t.Cancel.TryRecv();
      // Late texts and switches: each must come back although the queue
      // fills and nobody reads it.
      Chan<bool> returned(1);
      std::thread late([&t, &returned] {
        for (int i = 0; i < 6; ++i) t.UpdateProgress(fmt::format("Bootstrap: late step {}", i));
        t.PostToUI(false);
        returned.Send(true);
      });
      bool back = returned.RecvFor(5s).has_value();
      EXPECT_TRUE(back) << "a late progress text waited for ever";
      if (back) late.join();
      else late.detach();
      // The interface is blocked now, so only the X server can tell.
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE((*screen)->WaitWindow("Launching Vesk Browser", 0ms).has_value())
          << "the dialog stays until the task is done";
      return async::ErrCanceled;
    });
    auto returnedAt = Clock::now();
    ASSERT_TRUE(s.task.Err);
    EXPECT_TRUE(s.task.Err->Is(async::ErrCanceled));
    EXPECT_TRUE(s.task.CancelRequested());
    EXPECT_GE(returnedAt, s.donePostedAt) << "the interface waited for Done";
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(p.dialog())));
  }
}

// Finds the message box on screen from the interface thread, records what it
// shows and answers it.
struct MessageBoxProbe {
  std::string text;
  GtkMessageType type = GTK_MESSAGE_OTHER;
  std::string captured;
  static void answerSoon(MessageBoxProbe* probe, gint response, std::string artefact) {
    struct Job {
      MessageBoxProbe* probe;
      gint response;
      std::string artefact;
      int tries = 0;
    };
    g_timeout_add(
        100,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          GList* tops = gtk_window_list_toplevels();
          GtkMessageDialog* found = nullptr;
          for (GList* l = tops; l; l = l->next)
            if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
              found = GTK_MESSAGE_DIALOG(l->data);
          g_list_free(tops);
          if (!found && ++j->tries < 50) return G_SOURCE_CONTINUE;
          if (found) {
            gchar* t = nullptr;
            g_object_get(found, "text", &t, "message-type", &j->probe->type, nullptr);
            j->probe->text = t ? t : "";
            g_free(t);
            while (gtk_events_pending()) gtk_main_iteration();
            if (auto screen = Screen::Open()) {
              GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(found));
              int x = 0, y = 0;
              gdk_window_get_origin(w, &x, &y);
              if (auto cap = (*screen)->Grab(x, y, gdk_window_get_width(w), gdk_window_get_height(w))) {
                if (auto path = cap->Save(j->artefact))
                  j->probe->captured = *path;
              }
            }
            gtk_dialog_response(GTK_DIALOG(found), j->response);
          }
          delete j;
          return G_SOURCE_REMOVE;
        },
        new Job{probe, response, std::move(artefact)});
  }
};

TEST(MessageBoxes, TextIsShownAsItIsAndAnswersCount) {
  gtkUI& ui = FrontEnd();
  // A URL with escapes and conversions that a format string would eat.
  const std::string url = "https://127.0.0.1:1/vesk%20browser%s%d%n.tar.xz";
  MessageBoxProbe err;
  MessageBoxProbe::answerSoon(&err, GTK_RESPONSE_OK, "error-box");
  ui.showError("Failed to install: {}", "GET " + url + ": connection refused");
  EXPECT_EQ(err.text, "Failed to install: GET " + url + ": connection refused");
  EXPECT_EQ(err.type, GTK_MESSAGE_ERROR);
  EXPECT_FALSE(err.captured.empty());

  struct Case {
    gint response;
    bool want;
  } cases[] = {{GTK_RESPONSE_OK, true}, {GTK_RESPONSE_CANCEL, false}, {GTK_RESPONSE_DELETE_EVENT, false}};
  for (const auto& c : cases) {
    MessageBoxProbe q;
    MessageBoxProbe::answerSoon(&q, c.response, fmt::format("question-box-{}", -c.response));
    EXPECT_EQ(ui.ask("Replace {}% of it?", 100), c.want) << c.response;
    EXPECT_EQ(q.text, "Replace 100% of it?");
    EXPECT_EQ(q.type, GTK_MESSAGE_QUESTION);
  }
}

// The browser ends while a background update check runs: the run returns
// only once the check has been cancelled and has ended, because Term then
// saves the configuration and stops the daemon the check uses.
TEST(BackgroundCheck, BrowserExitWaitsForTheCheckToEnd) {
  gtkUI& ui = FrontEnd();
  std::atomic<bool> checkEnded{false};
  Chan<bool> checking(1);
  gtkUITestPeer::setCheck(ui, [&](async::Async& t) -> std::optional<installer::UpdateEntry> {
    checking.Send(true);
    if (WaitAny({&t.Cancel}, 10s)) t.Err = async::ErrCanceled;
    std::this_thread::sleep_for(200ms);  // the download winds down
    checkEnded = true;
    return std::nullopt;
  });
  Chan<Status> browserExit(0);
  std::thread browser([&] {
    (void)checking.RecvFor(5s);
    browserExit.Send(Status{});
  });
  std::optional<installer::UpdateEntry> found;
  auto r = gtkUITestPeer::check(ui, browserExit, found);
  browser.join();
  ASSERT_TRUE(r.has_value()) << "the browser's exit ends the wait";
  EXPECT_TRUE(*r);
  EXPECT_TRUE(checkEnded) << "returned while the check still ran";
  gtkUITestPeer::setCheck(ui, nullptr);
}

TEST(BackgroundCheck, TermWaitsForARunningCheck) {
  auto made = gtkUI::Init({"cloistra"});
  ASSERT_TRUE(made) << made.error().What();
  gtkUI& ui = **made;
  std::atomic<bool> checkEnded{false};
  Chan<bool> checking(1);
  gtkUITestPeer::setCheck(ui, [&](async::Async& t) -> std::optional<installer::UpdateEntry> {
    checking.Send(true);
    if (WaitAny({&t.Cancel}, 10s)) t.Err = async::ErrCanceled;
    std::this_thread::sleep_for(200ms);
    checkEnded = true;
    return std::nullopt;
  });
  Chan<Status> browserExit(0);
  std::thread loop([&] {
    std::optional<installer::UpdateEntry> found;
    (void)gtkUITestPeer::check(ui, browserExit, found);
  });
  ASSERT_TRUE(checking.RecvFor(5s));
  ui.Term();
  EXPECT_TRUE(checkEnded) << "Term ran while the check still ran";
  loop.join();
}

// A check that falls due while Term runs: Term has already looked for a
// check to wait for and takes the daemon and the configuration down, so the
// check must not start and use them meanwhile.
TEST(BackgroundCheck, NoCheckStartsOnceTermHasBegun) {
  auto made = gtkUI::Init({"cloistra"});
  ASSERT_TRUE(made) << made.error().What();
  gtkUI& ui = **made;
  std::atomic<bool> checked{false};
  gtkUITestPeer::setCheck(ui, [&](async::Async&) -> std::optional<installer::UpdateEntry> {
    checked = true;
    return std::nullopt;
  });
  ui.Term();
  Chan<Status> browserExit(0);
  std::optional<installer::UpdateEntry> found;
  auto r = gtkUITestPeer::check(ui, browserExit, found);
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(checked) << "a check ran after Term had begun";
  EXPECT_FALSE(found);
}

TEST(MainLoop, FirstCheckComesTwoHoursAfterTheLastButNotBefore30Seconds) {
  const std::int64_t now = 1'800'000'000;
  struct Case {
    std::int64_t lastCheck;
    std::int64_t wantSeconds;
    const char* shown;
  } cases[] = {
      {now - 600, 6600, "1h50m0s"},       // checked 10 minutes ago
      {now - 7190, 30, "30s"},            // 1h59m50s ago: the minimum
      {now - 7200 + 45, 45, "45s"},
      {now - 86400, 30, "30s"},           // long overdue
      {0, 30, "30s"},                     // never checked
      {now + 3600, 10800, "3h0m0s"},      // a clock that went back
      {now - 7200 + 90, 90, "1m30s"},
  };
  for (const auto& c : cases) {
    auto d = firstCheckDelay(c.lastCheck, now);
    EXPECT_EQ(d.count(), c.wantSeconds) << c.lastCheck;
    EXPECT_EQ(formatDelay(d), c.shown) << c.lastCheck;
  }
}

// A stand-in for the browser's container: a child process that the handle
// waits for and kills like `bwrap`.
std::shared_ptr<process::Process> browserStandIn(const char* seconds) {
  pid_t pid = 0;
  char sleep[] = "/bin/sleep";
  std::string arg = seconds;
  char* argv[] = {sleep, arg.data(), nullptr};
  if (::posix_spawn(&pid, sleep, nullptr, nullptr, argv, environ) != 0) return nullptr;
  return std::make_shared<process::Process>(pid);
}

TEST(MainLoop, BrowserExitEndsTheRunAfterPumpingTheToolkit) {
  gtkUI& ui = FrontEnd();
  Common& c = ui.common();
  c.Cfg->SetFirstLaunch(true);
  c.Sandbox = browserStandIn("2.5");
  ASSERT_TRUE(c.Sandbox);
  // The toolkit's main context is iterated while the browser runs (one
  // event per tick, so the test's own source comes first).
  bool pumped = false;
  g_timeout_add_full(
      G_PRIORITY_HIGH, 0,
      [](gpointer p) {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &pumped, nullptr);
  auto t0 = Clock::now();
  auto r = gtkUITestPeer::loop(ui);
  ASSERT_TRUE(r.has_value()) << "the browser's exit ends the run";
  EXPECT_TRUE(*r);
  EXPECT_GE(Clock::now() - t0, 2s);
  EXPECT_TRUE(pumped);
  EXPECT_FALSE(c.Cfg->FirstLaunch);
  EXPECT_NE(ReadFile(c.Cfg->Path()).value_or("").find("\"firstLaunch\":false"), std::string::npos)
      << "saved once the browser runs";
}

TEST(MainLoop, RestartKillsTheBrowserAndKeepsTheDaemonForTheNextLaunch) {
  gtkUI& ui = FrontEnd();
  Common& c = ui.common();
  c.Sandbox = browserStandIn("60");
  ASSERT_TRUE(c.Sandbox);
  std::shared_ptr<process::Process> browser = c.Sandbox;
  c.ForceConfig = true;
  c.NoKillVesk = false;
  std::thread user([&] {
    // Another action first: logged and ignored.
    ui.updateNotificationCh().Send("details");
    ui.updateNotificationCh().Send("restart");
  });
  auto t0 = Clock::now();
  auto r = gtkUITestPeer::loop(ui);
  user.join();
  EXPECT_FALSE(r.has_value()) << "a restart continues the run";
  EXPECT_LT(Clock::now() - t0, 10s);
  EXPECT_FALSE(browser->Running()) << "the browser was killed";
  EXPECT_FALSE(c.Sandbox);
  EXPECT_TRUE(c.NoKillVesk);
  EXPECT_FALSE(c.ForceConfig);
  EXPECT_FALSE(c.PendingUpdate) << "no update was found";
}

}  // namespace
}  // namespace cloistra::ui

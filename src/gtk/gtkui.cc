#include "gtk/gtkui.h"

#include <malloc.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "core/fsutil.h"
#include "core/log.h"
#include "data/asset.h"
#include "gtk/config_dialog.h"
#include "gtk/dialogs.h"
#include "gtk/progress.h"
#include "gtk/widgets.h"

namespace cloistra::ui {

using namespace std::chrono_literals;

namespace {

constexpr auto kPumpInterval = 1s;
constexpr auto kFirstCheckMinDelay = 30s;
constexpr auto kCheckInterval = 7200s;
constexpr auto kNotifyInterval = 900s;

std::string localDateTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::chrono::seconds firstCheckDelay(std::int64_t lastCheck, std::int64_t now) {
  std::int64_t until = lastCheck + kCheckInterval.count() - now;
  return std::chrono::seconds(std::max<std::int64_t>(until, kFirstCheckMinDelay.count()));
}

std::string formatDelay(std::chrono::seconds d) {
  auto h = d.count() / 3600, m = d.count() / 60 % 60, s = d.count() % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

// One background update check: its task record and a queue closed once the
// check's task has ended, so that Term can wait for it from another thread.
struct gtkUI::checkRun {
  async::Async task;
  Chan<bool> ended{1};
};

Result<std::unique_ptr<gtkUI>> gtkUI::Init(std::vector<std::string> args) {
  std::unique_ptr<gtkUI> ui(new gtkUI(std::move(args)));
  TRY(ui->common_.Init());
  if (ui->common_.OnlyPrints()) return ui;
  TRY(ui->initToolkit());
  return ui;
}

Status gtkUI::initToolkit() {
  // The dialogs need no OpenGL; without this the toolkit loads the GL
  // driver to pick visuals, which on a software renderer alone doubles the
  // launcher's resident memory for the whole run. A user's own setting wins.
  g_setenv("GDK_GL", "disable", FALSE);
  // gtk_init would end the program when no display can be opened; the
  // launcher reports that as its start-up error instead.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* d = std::getenv("DISPLAY");
    if (d == nullptr || *d == '\0') return Fail(Error("cannot open display: DISPLAY is not set"));
    return Fail(Errorf("cannot open display \"{}\"", d));
  }
  toolkit_ = true;
  logoPixbuf_ = TRY(pixbufFromAsset("ui/vbb-logo.png"));
  iconPixbuf_ = TRY(pixbufFromAsset("ui/default48.png"));
  mainWindow_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(mainWindow_);

  installStyle();

  builder_ = gtk_builder_new();
  TRY(buildObject("progressDialog"));
  progressDialog_ = TRY(progressDialog::build(*this, builder_));

  // Without a session bus to talk to, the bus library would start one of
  // its own for this display (and leave it running after the launcher):
  // that bus has no notification server either, so it is not tried.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if ((bus == nullptr || *bus == '\0') && !(runtime && FileExists(std::string(runtime) + "/bus")))
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", TRUE);
  if (notify::Init("Cloistra")) {
    updateNotification_ = notify::New("", "", iconPixbuf_);
    updateNotification_->SetTimeout(15000);
    updateNotification_->AddAction("restart", "Restart Now");
    updateNotificationCh_ = updateNotification_->ActionChan();
  }
  return {};
}

void gtkUI::installStyle() {
  // The theme draws the spinner from its icon theme's vector image; this is
  // a ring of the same size as symbolic images in the icon theme's layout,
  // painted in the theme's colour for each state as that icon would be.
  // Without the bundle the theme's own image stays: the spinner still
  // turns, only with the vector renderer.
  std::string bundle = data::Asset("ui/icons.gresource").value_or("");
  GBytes* bytes = g_bytes_new(bundle.data(), bundle.size());
  icons_ = g_resource_new_from_data(bytes, nullptr);
  g_bytes_unref(bytes);
  if (icons_ == nullptr) return;
  g_resources_register(icons_);
  // The theme's spinner is 32 pixels at most; its image for a display of
  // double density sits in a tree of its own, since the icon theme would
  // otherwise take it for the larger icon on any display.
  int scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
  gtk_icon_theme_add_resource_path(gtk_icon_theme_get_default(),
                                   scale >= 2 ? "/org/cloistra/launcher/icons/2x" : "/org/cloistra/launcher/icons/1x");
  static constexpr char kStyle[] =
      "spinner { -gtk-icon-source: -gtk-icontheme(\"cloistra-process-working-symbolic\"); }";
  GtkCssProvider* css = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(css, kStyle, -1, nullptr)) {
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(css);
}

Status gtkUI::buildObject(const char* id) {
  std::string desc = TRY(data::Asset("ui/gtkui.ui"));
  const gchar* ids[] = {id, nullptr};
  GError* err = nullptr;
  if (gtk_builder_add_objects_from_string(builder_, desc.data(), desc.size(), const_cast<gchar**>(ids), &err) == 0) {
    Error e = Errorf("interface description: {}", err ? err->message : "cannot load");
    g_clear_error(&err);
    return Fail(e);
  }
  return {};
}

Result<installDialog*> gtkUI::installDlg() {
  if (!installDialog_) {
    TRY(buildObject("installDialog"));
    installDialog_ = TRY(installDialog::build(*this, builder_));
  }
  return installDialog_.get();
}

Result<configDialog*> gtkUI::configDlg() {
  if (!configDialog_) {
    TRY(buildObject("configDialog"));
    configDialog_ = TRY(configDialog::build(*this, builder_));
  }
  return configDialog_.get();
}

gtkUI::gtkUI(std::vector<std::string> args) : common_(std::move(args)) {}

gtkUI::~gtkUI() {
  progressDialog_.reset();
  configDialog_.reset();
  installDialog_.reset();
  if (builder_) g_object_unref(builder_);
  if (mainWindow_) gtk_widget_destroy(GTK_WIDGET(mainWindow_));
  if (mainWindow_) g_object_unref(mainWindow_);
  if (iconPixbuf_) g_object_unref(iconPixbuf_);
  if (logoPixbuf_) g_object_unref(logoPixbuf_);
  if (icons_) {
    g_resources_unregister(icons_);
    g_resource_unref(icons_);
  }
}

void gtkUI::forceRedraw() {
  while (gtk_events_pending()) gtk_main_iteration();
}

void gtkUI::showErrorText(const std::string& text) {
  GtkWidget* d = gtk_message_dialog_new(mainWindow_, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                        text.c_str());
  gtk_window_set_icon(GTK_WINDOW(d), iconPixbuf_);
  (void)gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_hide(d);
  gtk_widget_destroy(d);
  forceRedraw();
}

bool gtkUI::askText(const std::string& text) {
  GtkWidget* d = gtk_message_dialog_new(mainWindow_, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL,
                                        "%s", text.c_str());
  gtk_window_set_icon(GTK_WINDOW(d), iconPixbuf_);
  gint answer = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_hide(d);
  gtk_widget_destroy(d);
  forceRedraw();
  return answer == GTK_RESPONSE_OK;
}

std::string updateNotificationBody(const std::string& displayVersion) {
  // The version is bytes from the update service. The session bus carries
  // only UTF-8 (given anything else, the bus library sends "[Invalid UTF-8]"
  // for the whole body), and the escaping needs UTF-8 too.
  gchar* valid = g_utf8_make_valid(displayVersion.c_str(), -1);
  gchar* escaped = g_markup_escape_text(valid, -1);
  std::string body = "Please restart to update to version " + std::string(escaped) + ".";
  g_free(escaped);
  g_free(valid);
  return body;
}

void gtkUI::notifyUpdate(const installer::UpdateEntry& entry) {
  // Without a notification nothing is shown: ForceUpdate is saved, so the
  // next start applies the update anyway.
  if (!updateNotification_) return;
  updateNotification_->Update("A Vesk Browser update is available.",
                              updateNotificationBody(entry.DisplayVersion), iconPixbuf_);
  updateNotification_->Show();
}

Status gtkUI::Run() {
  {
    std::lock_guard l(notifyMu_);
    running_ = true;
  }
  Status s = runSteps();
  std::lock_guard l(notifyMu_);
  closeNotification();
  running_ = false;
  return s;
}

void gtkUI::closeNotification() {
  if (!updateNotification_) return;
  updateNotification_->Close();
  updateNotification_.reset();
  notify::Uninit();
}

Status gtkUI::runSteps() {
  Common& c = common_;
  if (auto s = c.Run(); !s) {
    if (toolkit_) showError("Failed to run common UI: {}", s.error().What());
    return s;
  }
  if (c.PrintVersion) return {};
  if (!updateNotification_) log::Printf("ui: libnotify wasn't found, no desktop notifications possible");

  if (c.WasHardened) {
    log::Printf("ui: Previous `hardened` bundle detected");
    if (!ask("The hardened bundle has been discontinued, and the installation of a supported bundle is "
             "required.\n\nWARNING: The install process will delete the existing bundle, including bookmarks and "
             "downloads.  Backup all data you wish to preserve before continuing.")) {
      log::Printf("ui: User denied `hardened` bundle overwrite");
      return {};
    }
    log::Printf("ui: User confirmed `hardened` bundle overwrite");
  }

  if (c.NeedsInstall() || c.ForceInstall) {
    for (;;) {
      installDialog* dlg = TRY(installDlg());
      if (!dlg->run()) {
        c.Cfg->ResetDirty();
        return {};
      }
      auto s = dlg->onOk();
      if (s) {
        c.ForceInstall = false;
        break;
      }
      if (s.error().Is(async::ErrCanceled)) continue;
      showError("Failed to install: {}", s.error().What());
      return s;
    }
  }

  for (;;) {
    if (c.ForceConfig || c.Cfg->FirstLaunch) {
      for (;;) {
        configDialog* dlg = TRY(configDlg());
        if (!dlg->run()) {
          c.Cfg->ResetDirty();
          return {};
        }
        auto s = dlg->onOk();
        if (s) break;
        showError("Failed to write config: {}", s.error().What());
      }
    }
    // Any failure from here on leads back to the configuration dialog.
    c.ForceConfig = true;
    if (auto s = launch(); !s) {
      if (!s.error().Is(async::ErrCanceled)) showError("Failed to launch Vesk Browser: {}", s.error().What());
      continue;
    }
    if (auto ended = browserLoop()) return *ended;
  }
}

Status gtkUI::launch() {
  Common& c = common_;
  bool checkUpdate = c.Cfg->ForceUpdate || c.Cfg->NeedsUpdateCheck();
  bool quiet = !checkUpdate && c.Cfg->UseSystemVesk;
  async::Async task;
  if (quiet) {
    // Nothing slow is expected: no dialog, and no update that could post on
    // the to-interface queue.
    std::thread worker([&c, &task, checkUpdate] { c.DoLaunch(task, checkUpdate); });
    (void)task.Done.Recv();
    worker.join();
  } else {
    progressDialog_->setTitle("Launching Vesk Browser");
    progressDialog_->setText("Initializing startup process...");
    progressDialog_->run(task, [&c, &task, checkUpdate] { c.DoLaunch(task, checkUpdate); });
  }
  if (task.Err) return Fail(*task.Err);
  return {};
}

std::optional<Status> gtkUI::browserLoop() {
  Common& c = common_;
  if (c.Cfg->FirstLaunch) c.Cfg->SetFirstLaunch(false);
  (void)c.Cfg->Sync();
  // The dialogs are closed and the launch's work is done: what they freed
  // goes back to the system now instead of staying resident for as long as
  // the browser runs.
  (void)::malloc_trim(0);

  std::shared_ptr<process::Process> browser = c.Sandbox;
  Chan<Status> browserExit(0);
  std::thread waiter([browser, &browserExit] { browserExit.Send(browser->Wait()); });

  std::int64_t now = std::time(nullptr);
  log::Debugf("update: Previous scheduled update check: {}",
              localDateTime(static_cast<std::time_t>(c.Cfg->LastUpdateCheck + kCheckInterval.count())));
  std::chrono::seconds delay = firstCheckDelay(c.Cfg->LastUpdateCheck, now);
  log::Debugf("update: Initial scheduled update check: {}", formatDelay(delay));

  Clock::time_point pumpAt = Clock::now() + kPumpInterval;
  Clock::time_point updateAt = Clock::now() + delay;
  std::optional<installer::UpdateEntry> found;
  auto ended = [&](Status s) -> std::optional<Status> {
    waiter.join();
    return s;
  };

  for (;;) {
    Clock::time_point wake = std::min(pumpAt, updateAt);
    Clock::duration left = std::max(Clock::duration::zero(), wake - Clock::now());
    auto ready = WaitAny({&browserExit, updateNotificationCh_.get()}, left);
    if (ready == 0u) {
      if (auto r = browserExit.TryRecv()) return ended(*r);
      continue;
    }
    if (ready == 1u) {
      auto action = updateNotificationCh_->TryRecv();
      if (!action) continue;
      log::Printf("update: Received notification action: {}", *action);
      if (*action == "restart") break;
      continue;
    }
    Clock::time_point t = Clock::now();
    if (t >= pumpAt) {
      // One pending event per tick; notification actions arrive this way.
      (void)g_main_context_iteration(nullptr, FALSE);
      pumpAt = std::max(pumpAt + kPumpInterval, t);
    }
    if (t >= updateAt) {
      if (!c.Cfg->ForceUpdate) {
        if (auto r = backgroundCheck(browserExit, found)) return ended(*r);
      }
      if (c.Cfg->ForceUpdate) {
        log::Printf("update: Displaying notification.");
        // A saved ForceUpdate without an entry (the save after the check
        // failed) has nothing to show; the next start applies it.
        if (found) notifyUpdate(*found);
        updateAt = Clock::now() + kNotifyInterval;
      } else {
        updateAt = Clock::now() + kCheckInterval;
      }
    }
  }

  // Restart into the update: the browser goes, the daemon stays.
  if (updateNotification_) updateNotification_->Close();
  browser->Kill();
  (void)browserExit.Recv();
  waiter.join();
  c.Sandbox.reset();
  c.PendingUpdate = found;
  c.ForceConfig = false;
  c.NoKillVesk = true;
  return std::nullopt;
}

std::optional<Status> gtkUI::backgroundCheck(Chan<Status>& browserExit,
                                             std::optional<installer::UpdateEntry>& found) {
  auto run = std::make_shared<checkRun>();
  {
    std::lock_guard l(checkMu_);
    // Term has looked for a check to wait for and is taking the daemon and
    // the configuration down: a check started now would use them meanwhile.
    if (terminating_) return std::nullopt;
    check_ = run;
  }
  log::Printf("update: Starting scheduled update check.");
  std::optional<installer::UpdateEntry> result;
  std::thread worker([this, run, &result] {
    result = checkUpdate_ ? checkUpdate_(run->task) : common_.CheckUpdate(run->task);
    run->task.Done.Send(true);
  });
  auto finish = [&] {
    worker.join();
    {
      std::lock_guard l(checkMu_);
      check_.reset();
    }
    run->ended.Close();
  };

  auto ready = WaitAny({&browserExit, &run->task.Done});
  if (ready == 0u) {
    if (auto r = browserExit.TryRecv()) {
      // The run must not end while the check still uses the daemon and the
      // configuration that Term is about to save and stop.
      run->task.RequestCancel();
      (void)run->task.Done.Recv();
      finish();
      return *r;
    }
  }
  (void)run->task.Done.Recv();
  finish();

  if (run->task.Err) log::Printf("update: Failed background update check: {}", run->task.Err->What());
  found = std::move(result);
  if (found) {
    log::Printf("update: An update is available: {}", found->DisplayVersion);
  } else {
    log::Printf("update: The bundle is up to date");
  }
  return std::nullopt;
}

void gtkUI::Term() {
  std::shared_ptr<checkRun> run;
  {
    std::lock_guard l(checkMu_);
    terminating_ = true;
    run = check_;
  }
  if (run) {
    run->task.RequestCancel();
    (void)run->ended.Recv();
  }
  common_.Term();
  std::lock_guard l(notifyMu_);
  if (!running_) closeNotification();
}

}  // namespace cloistra::ui

// The GTK 3 front end: owns the driver record, builds the dialogs from the
// embedded interface description and runs one whole interactive run: the
// question about a discontinued bundle, installation, configuration, the
// launch under the progress dialog, and, while the browser runs, the main
// loop with its toolkit pump and background update checks.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "async/async.h"
#include "core/chan.h"
#include "core/error.h"
#include "installer/metadata.h"
#include "launcher/common.h"
#include "notify/notify.h"

namespace cloistra::ui {

// The wait before the first background update check once the browser
// runs: until two hours after the last check, but at least 30 seconds.
std::chrono::seconds firstCheckDelay(std::int64_t lastCheck, std::int64_t now);
// The update notification's body for the update service's version text,
// which is escaped: notification servers may read the body as markup.
std::string updateNotificationBody(const std::string& displayVersion);
// A delay as hours, minutes and seconds, such as 1h59m30s (leading zero
// fields left out).
std::string formatDelay(std::chrono::seconds d);

class progressDialog;
class installDialog;
class configDialog;

class gtkUI final : public UI {
 public:
  // Loads configuration and manifest, initialises the toolkit (an error when
  // no display can be opened), loads the images and builds the progress
  // dialog. A command line that only prints (the version, the usage text)
  // needs no display, so the toolkit is then left alone. The install and
  // configuration dialogs are built when first shown: a launch of an
  // installed bundle never shows them, and their widgets (the folder
  // choosers with their volume monitor and settings above all) would
  // otherwise stay in memory through the whole run.

  static Result<std::unique_ptr<gtkUI>> Init(std::vector<std::string> args);
  ~gtkUI() override;

  Status Run() override;
  // Saves the configuration and stops the daemon (Common's Term), after a
  // background update check still running has been cancelled and has ended.
  void Term() override;

  // One launch attempt: quiet when nothing slow is expected, else under the
  // progress dialog.
  Status launch();

  // Modal message boxes. The text is shown as it is: it often carries URLs
  // with "%".
  template <class... Args>
  void showError(fmt::format_string<Args...> f, Args&&... args) {
    showErrorText(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  bool ask(fmt::format_string<Args...> f, Args&&... args) {
    return askText(fmt::format(f, std::forward<Args>(args)...));
  }
  void showErrorText(const std::string& text);
  bool askText(const std::string& text);

  void notifyUpdate(const installer::UpdateEntry& entry);
  // Handles the toolkit's pending events, so a hidden dialog disappears now.
  void forceRedraw();

  Common& common() { return common_; }
  GdkPixbuf* iconPixbuf() const { return iconPixbuf_; }
  GdkPixbuf* logoPixbuf() const { return logoPixbuf_; }
  GtkWindow* mainWindow() const { return mainWindow_; }
  progressDialog& progress() { return *progressDialog_; }
  // Built on the first call; the error names the interface description's
  // fault.
  Result<installDialog*> installDlg();
  Result<configDialog*> configDlg();
  // The queue the update notification's actions arrive on.
  Chan<std::string>& updateNotificationCh() { return *updateNotificationCh_; }

 private:
  explicit gtkUI(std::vector<std::string> args);
  Status initToolkit();
  // Adds the top-level object `id` of the interface description, with
  // everything below it, to the builder.
  Status buildObject(const char* id);
  // The look of the toolkit's widgets from the asset store where the theme
  // would decode an SVG image: the vector renderer and its decoder would
  // otherwise stay mapped and resident through the whole run for one
  // spinner.
  void installStyle();

  // While the browser runs: returns the browser's exit result when the run
  // ends, or nothing when the user chose to restart into an update (the
  // browser is then gone and the next launch is prepared).
  std::optional<Status> browserLoop();
  // The background update check; returns the browser's exit result if the
  // browser ended meanwhile (the check is then cancelled and has ended).
  // Once Term has begun it checks nothing.
  std::optional<Status> backgroundCheck(Chan<Status>& browserExit, std::optional<installer::UpdateEntry>& found);

  Common common_;
  bool toolkit_ = false;
  GdkPixbuf* logoPixbuf_ = nullptr;
  GdkPixbuf* iconPixbuf_ = nullptr;
  GtkWindow* mainWindow_ = nullptr;
  GtkBuilder* builder_ = nullptr;
  GResource* icons_ = nullptr;
  std::unique_ptr<installDialog> installDialog_;
  std::unique_ptr<configDialog> configDialog_;
  std::unique_ptr<progressDialog> progressDialog_;
  // Empty without desktop notifications; the queue is then never written.
  std::unique_ptr<notify::Notification> updateNotification_;
  std::shared_ptr<Chan<std::string>> updateNotificationCh_ = std::make_shared<Chan<std::string>>(0);

  // The whole run; Run wraps it so the notification is closed on the
  // interface thread when the run ends.
  Status runSteps();
  // Closes the update notification and shuts libnotify down, once.
  void closeNotification();
  // Notifications belong to the interface thread: while Run executes, Term
  // (on the signal path) leaves them alone.
  std::mutex notifyMu_;
  bool running_ = false;

  // The background check running now, so that Term can stop it first; once
  // Term has begun, no check starts.
  struct checkRun;
  std::mutex checkMu_;
  std::shared_ptr<checkRun> check_;
  bool terminating_ = false;
  // Replaces Common's CheckUpdate in tests that need a check of their own.
  std::function<std::optional<installer::UpdateEntry>(async::Async&)> checkUpdate_;
  friend struct gtkUITestPeer;
};

}  // namespace cloistra::ui

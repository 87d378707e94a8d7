// Desktop notifications through libnotify, loaded at run time: the launcher
// starts and works without it, only the notification is then missing. The
// user's clicks on a notification's actions arrive as texts on a queue that
// the interface thread reads.
//
// Every call except ActionChan must come from the interface thread, which
// also runs the toolkit's main loop that delivers action callbacks.
#pragma once

#include <memory>
#include <string>

#include "core/chan.h"
#include "core/error.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace cloistra::notify {

// "libnotify not installed or service not running"
extern const Error& ErrNotSupported;

// Loads "libnotify.so.4" and initialises it under `appName`. Called once per
// process; every loading problem is written once to standard error and
// returned as ErrNotSupported.
Status Init(const std::string& appName);

// Init with another library file; the tests use it to stand for a machine
// without libnotify.
Status initFrom(const std::string& soname, const std::string& appName);

// Shuts the library down if Init succeeded.
void Uninit();

// Whether the notification server announced the "actions" capability.
bool ActionsSupported();

class Notification {
 public:
  ~Notification();
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Update(const std::string& summary, const std::string& body, GdkPixbuf* image);
  void Show();
  void SetTimeout(int ms);
  void SetImage(GdkPixbuf* image);
  // Adds a button; silently nothing when the server has no actions.
  void AddAction(const std::string& action, const std::string& label);
  void Close();
  // Action names the user chose, one at a time (capacity 0).
  std::shared_ptr<Chan<std::string>> ActionChan() const { return actions_; }

 private:
  friend std::unique_ptr<Notification> New(const std::string&, const std::string&, GdkPixbuf*);
  Notification(void* native, std::shared_ptr<Chan<std::string>> actions) : native_(native), actions_(actions) {}
  void* native_;
  std::shared_ptr<Chan<std::string>> actions_;
};

// A new notification; only after a successful Init.
std::unique_ptr<Notification> New(const std::string& summary, const std::string& body, GdkPixbuf* image);

}  // namespace cloistra::notify

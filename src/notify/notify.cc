/*
 * Loads libnotify's C functions into a table of pointers with dlopen and dlsym, and drives
 * notifications through that table. initFrom makes the one attempt a process gets and settles the
 * shared state; New insists on a ready state, and the Notification methods then call through the
 * table without checking it again. A click enters at onAction, which finds the notification's
 * queue by its native pointer and passes the action name to a pool thread, whose Send meets the
 * reader of ActionChan.
 */
#include "notify/notify.h"

#include <dlfcn.h>
#include <glib-object.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/pool.h"

namespace cloistra::notify {

// Allocated and never freed, so the reference stays valid while other statics are destroyed at
// exit.
const Error& ErrNotSupported = *new Error("libnotify not installed or service not running");

namespace {

// The entry points, declared here because the library is never linked.
using NotifyNotification = void;
using ActionCallback = void (*)(NotifyNotification*, char*, gpointer);
// Each signature must match the library's C prototype: resolve stores the address through a
// void**, so the compiler cannot catch a mismatch.
struct Api {
  gboolean (*init)(const char*);
  void (*uninit)();
  GList* (*get_server_caps)();
  NotifyNotification* (*notification_new)(const char*, const char*, const char*);
  gboolean (*notification_update)(NotifyNotification*, const char*, const char*, const char*);
  gboolean (*notification_show)(NotifyNotification*, GError**);
  void (*notification_set_timeout)(NotifyNotification*, gint);
  void (*notification_set_image_from_pixbuf)(NotifyNotification*, GdkPixbuf*);
  void (*notification_add_action)(NotifyNotification*, const char*, const char*, ActionCallback, gpointer,
                                  GFreeFunc);
  gboolean (*notification_close)(NotifyNotification*, GError**);
};

// ready is reached only when every symbol resolved and notify_init returned true; unavailable
// covers a failed load as well as the time after Uninit. Nothing leads back to untried.
enum class State { untried, ready, unavailable };

State state = State::untried;
Api api{};
void* handle = nullptr;
bool actionsSupported = false;

// Written when notifications come and go, read by the action callback.
std::mutex queuesMu;
// Keyed by the native pointer, because that is what the library hands to the callback. The shared
// ownership lets a sender keep a queue whose entry is already erased.
std::map<void*, std::shared_ptr<Chan<std::string>>> queues;

// Clears any older dlerror text first, so that the message printed belongs to this lookup.
// missingFormat must hold exactly one %s, which takes that message.
bool resolve(void** slot, const char* symbol, const char* missingFormat) {
  dlerror();
  void* p = dlsym(handle, symbol);
  if (p == nullptr) {
    const char* e = dlerror();
    std::fprintf(stderr, missingFormat, e ? e : "symbol not found");
    return false;
  }
  *slot = p;
  return true;
}

// The library calls this from the main loop; handing the name over on a
// task keeps the callback from waiting for the reader.
void onAction(NotifyNotification* n, char* action, gpointer) {
  // A copy of the pointer taken under the lock keeps the queue alive after the lock is released,
  // even if the notification is destroyed meanwhile.
  std::shared_ptr<Chan<std::string>> q;
  {
    std::lock_guard l(queuesMu);
    auto it = queues.find(n);
    // The notification was already destroyed, so nobody is left to read the click.
    if (it == queues.end()) return;
    q = it->second;
  }
  std::string name = action ? action : "";
  // The task owns copies of the queue and the name, since it may run after this callback has
  // returned. With capacity 0, Send waits there until a reader takes the name or the queue is
  // closed.
  if (!ThreadPool::Shared().Run([q, name] { q->Send(name); })) {
    std::fprintf(stderr, "ui: dropped notification action %s: no thread to deliver it\n", name.c_str());
  }
}

}  // namespace

Status initFrom(const std::string& soname, const std::string& appName) {
  if (state != State::untried) return Fail(ErrNotSupported);
  // Set before anything can fail, so every error return below already rules out a second attempt.
  state = State::unavailable;
  handle = dlopen(soname.c_str(), RTLD_LAZY);
  if (handle == nullptr) {
    const char* e = dlerror();
    std::fprintf(stderr, "ui: Failed to dlopen() '%s': %s\n", soname.c_str(), e ? e : "");
    return Fail(ErrNotSupported);
  }
  // In the order the entry points are resolved; the first missing one is
  // the one reported.
  struct EntryPoint {
    void** slot;
    const char* symbol;
    const char* missing;
  };
  const EntryPoint entries[] = {
      {reinterpret_cast<void**>(&api.init), "notify_init", "ui: Failed to find 'notify_init()': %s\n"},
      {reinterpret_cast<void**>(&api.uninit), "notify_uninit", "ui: Failed to find 'notify_uninit()': %s\n"},
      {reinterpret_cast<void**>(&api.get_server_caps), "notify_get_server_caps",
       "ui: Failed to find 'notify_get_server_caps()': %s\n"},
      {reinterpret_cast<void**>(&api.notification_new), "notify_notification_new",
       "ui: Failed to find 'notify_notification_new()': %s\n"},
      {reinterpret_cast<void**>(&api.notification_update), "notify_notification_update",
       "ui: Failed to find 'notify_notification_update()': %s\n"},
      {reinterpret_cast<void**>(&api.notification_show), "notify_notification_show",
       "ui: Failed to find 'notify_notification_show()': %s\n"},
      {reinterpret_cast<void**>(&api.notification_set_timeout), "notify_notification_set_timeout",
       "ui: Failed to find 'notify_notification_set_timeout()': %s\n"},
      {reinterpret_cast<void**>(&api.notification_set_image_from_pixbuf), "notify_notification_set_image_from_pixbuf",
       "ui: Failed to find'notify_notification_set_image_from_pixbuf': %s\n"},
      {reinterpret_cast<void**>(&api.notification_add_action), "notify_notification_add_action",
       "ui: Failed to find'notify_notification_add_action': %s\n"},
      {reinterpret_cast<void**>(&api.notification_close), "notify_notification_close",
       "ui: Failed to find'notify_notification_close': %s\n"},
  };
  bool ok = true;
  for (const auto& e : entries) {
    if (!resolve(e.slot, e.symbol, e.missing)) {
      ok = false;
      break;
    }
  }
  // The table is called only once it is complete; a false from notify_init falls through to the
  // same cleanup as a missing symbol.
  if (ok && api.init(appName.c_str())) {
    state = State::ready;
    // The caller owns both the list and its strings, so each is freed on the way; next is read
    // before its node goes.
    for (GList* l = api.get_server_caps(); l != nullptr;) {
      char* cap = static_cast<char*>(l->data);
      if (cap != nullptr && std::string_view(cap) == "actions") actionsSupported = true;
      g_free(cap);
      GList* next = l->next;
      g_list_free_1(l);
      l = next;
    }
    return {};
  }
  // Clears the table along with the handle, so no pointer into the unloaded library remains.
  dlclose(handle);
  handle = nullptr;
  api = {};
  return Fail(ErrNotSupported);
}

Status Init(const std::string& appName) { return initFrom("libnotify.so.4", appName); }

// Moves to unavailable, not untried, so a later Init is refused. The library stays loaded and the
// table stays filled.
void Uninit() {
  if (state != State::ready) return;
  state = State::unavailable;
  api.uninit();
}

bool ActionsSupported() { return state == State::ready && actionsSupported; }

// Calling this without a ready library, or getting no object from it, ends the process, so the
// result is never null.
std::unique_ptr<Notification> New(const std::string& summary, const std::string& body, GdkPixbuf* image) {
  if (state != State::ready) {
    std::fprintf(stderr, "libnotify: New() called without a ready library\n");
    std::abort();
  }
  void* native = api.notification_new(summary.c_str(), body.c_str(), nullptr);
  if (native == nullptr) {
    std::fprintf(stderr, "libnotify: notify_notification_new() returned NULL\n");
    std::abort();
  }
  auto q = std::make_shared<Chan<std::string>>(0);
  {
    std::lock_guard l(queuesMu);
    queues[native] = q;
  }
  std::unique_ptr<Notification> n(new Notification(native, q));
  n->SetImage(image);
  return n;
}

// The map entry must go before the unref: once the object is freed, a new notification could get
// the same address, and a late erase would then remove the wrong queue.
Notification::~Notification() {
  {
    std::lock_guard l(queuesMu);
    queues.erase(native_);
  }
  // A click handed over but never read would keep its sender, a pool
  // thread, waiting for good; a closed queue lets it go.
  actions_->Close();
  g_object_unref(native_);
}

void Notification::Update(const std::string& summary, const std::string& body, GdkPixbuf* image) {
  api.notification_update(native_, summary.c_str(), body.c_str(), nullptr);
  SetImage(image);
}

void Notification::Show() { (void)api.notification_show(native_, nullptr); }

void Notification::SetTimeout(int ms) { api.notification_set_timeout(native_, ms); }

void Notification::SetImage(GdkPixbuf* image) { api.notification_set_image_from_pixbuf(native_, image); }

// onAction ignores the user data and finds the queue by native pointer, so passing this hands over
// no ownership and needs no free function.
void Notification::AddAction(const std::string& action, const std::string& label) {
  if (!actionsSupported) return;
  api.notification_add_action(native_, action.c_str(), label.c_str(), onAction, this, nullptr);
}

void Notification::Close() { (void)api.notification_close(native_, nullptr); }

}  // namespace cloistra::notify

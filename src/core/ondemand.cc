/*
 * Counts the leases on one dynamically loaded library. The first Acquire opens the file, lets the
 * open callback bind functions through Symbols, and records the handle; the last Lease to let go
 * runs the close callback and unloads it. One mutex guards the count, the handle and the file
 * name.
 */
#include "core/ondemand.h"

#include <dlfcn.h>

namespace cloistra {

void* OnDemandLibrary::Symbols::lookup(const char* name) {
  void* p = ::dlsym(handle_, name);
  // Keeps the first missing name only; Bind returns nothing, so Bound reports the failure once the
  // callback is done.
  if (p == nullptr && missing_.empty()) missing_ = fmt::format("{} has no {}", file_, name);
  return p;
}

Status OnDemandLibrary::Symbols::Bound() const {
  if (!missing_.empty()) return Fail(Error(missing_));
  return {};
}

void OnDemandLibrary::Lease::Release() {
  // lib_ is cleared first, so a second Release, or the destructor after one, does not lower the
  // count again.
  if (lib_ != nullptr) std::exchange(lib_, nullptr)->release();
}

OnDemandLibrary::OnDemandLibrary(std::string file, std::function<Status(Symbols&)> open,
                                 std::function<void()> close)
    : file_(std::move(file)), open_(std::move(open)), close_(std::move(close)) {}

Result<OnDemandLibrary::Lease> OnDemandLibrary::Acquire() {
  std::lock_guard l(mu_);
  if (handle_ == nullptr) {
    // Local: nothing else in the process may bind to its symbols, or it
    // could not be unloaded again.
    void* h = ::dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = ::dlerror();
      return Fail(Errorf("cannot load {}: {}", file_, why != nullptr ? why : "unknown error"));
    }
    Symbols syms(h, file_);
    Status st = open_ ? open_(syms) : Status();
    if (st) st = syms.Bound();
    if (!st) {
      ::dlclose(h);
      return Fail(st.error());
    }
    // Set only after everything succeeded, so a failed load leaves the next Acquire to try afresh.
    handle_ = h;
  }
  ++users_;
  return Lease(this);
}

void OnDemandLibrary::release() {
  std::lock_guard l(mu_);
  if (--users_ > 0) return;
  if (close_) close_();
  ::dlclose(std::exchange(handle_, nullptr));
}

std::size_t OnDemandLibrary::Users() const {
  std::lock_guard l(mu_);
  return users_;
}

Status OnDemandLibrary::SetFile(std::string file) {
  std::lock_guard l(mu_);
  if (users_ > 0) return Fail(Errorf("{} is in use", file_));
  file_ = std::move(file);
  return {};
}

}  // namespace cloistra

// A shared library that is opened when a user first needs it and closed
// again when the last user lets go, for the large libraries a long-running
// process needs only now and then. It must be the only way the process
// reaches the library: one linked in or opened elsewhere is never unloaded.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "core/error.h"

namespace cloistra {

class OnDemandLibrary {
 public:
  // Looks up the functions of the library just opened.
  class Symbols {
   public:
    // Sets `fn` to the library's `name`; a name it lacks fails the open.
    template <typename F>
    void Bind(F*& fn, const char* name) {
      fn = reinterpret_cast<F*>(lookup(name));
    }
    // The error naming the first function the library lacks, if any.
    Status Bound() const;

   private:
    friend class OnDemandLibrary;
    Symbols(void* handle, const std::string& file) : handle_(handle), file_(file) {}
    void* lookup(const char* name);
    void* handle_;
    const std::string& file_;
    std::string missing_;
  };

  // Held for as long as anything of the library is in use: its functions,
  // the objects it made, the memory it handed out.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : lib_(std::exchange(o.lib_, nullptr)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        Release();
        lib_ = std::exchange(o.lib_, nullptr);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    void Release();
    explicit operator bool() const { return lib_ != nullptr; }

   private:
    friend class OnDemandLibrary;
    explicit Lease(OnDemandLibrary* lib) : lib_(lib) {}
    OnDemandLibrary* lib_ = nullptr;
  };

  // `open` runs once the library is loaded (binds the caller's table of
  // functions, starts the library); its error unloads the library again
  // and fails Acquire. `close` runs just before the library is unloaded.
  // Both run under the library's lock.
  OnDemandLibrary(std::string file, std::function<Status(Symbols&)> open, std::function<void()> close = nullptr);
  OnDemandLibrary(const OnDemandLibrary&) = delete;
  OnDemandLibrary& operator=(const OnDemandLibrary&) = delete;
  // Never unloads: a library still in use at exit stays for the exit.
  ~OnDemandLibrary() = default;

  // A lease on the library, loading it if no one holds one; the error names
  // the file and says why it could not be loaded.
  Result<Lease> Acquire();

  // How many leases are held now.
  std::size_t Users() const;

  // The file loaded from now on (tests point it at one that does not
  // exist); refused while a lease is held.
  Status SetFile(std::string file);

 private:
  void release();

  mutable std::mutex mu_;
  std::string file_;
  std::function<Status(Symbols&)> open_;
  std::function<void()> close_;
  void* handle_ = nullptr;
  std::size_t users_ = 0;
};

}  // namespace cloistra

// Errors as values. An Error carries the exact text the program shows and,
// when it wraps another error, that cause; sentinels are recognised by
// identity, never by comparing texts.
//
// A sentinel at namespace scope is a reference to an error that is never
// destroyed (`const Error& ErrX = *new Error("...")`): pooled threads that
// serve connections may outlive main and still return or drop a sentinel
// while the program's static objects are destroyed, and copying a destroyed
// one crashed a surrogate on its way out.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace cloistra {

class Error {
 public:
  // A fresh error with its own identity.
  explicit Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, 0})) {}

  // An error that says `text` and wraps `cause`, so Is(cause's sentinel) still holds.
  Error(std::string text, const Error& cause)
      : node_(std::make_shared<Node>(Node{std::move(text), cause.node_, cause.node_->errnum})) {}

  // A system error: the text and the errno value it came from.
  static Error System(std::string text, int errnum) {
    Error e(std::move(text));
    std::const_pointer_cast<Node>(e.node_)->errnum = errnum;
    return e;
  }

  const std::string& What() const { return node_->text; }

  // The errno behind this error or the errors it wraps; 0 when there is none.
  int Errno() const { return node_->errnum; }

  // True when this error is `target` or wraps it (compared by identity).
  bool Is(const Error& target) const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }

  // Identity, not text: two errors with equal texts are different errors.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    int errnum;
  };
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Errorf formats a new error text with fmt syntax.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf formats a text that usually embeds `cause` ("install: {}") and keeps
// `cause` as the wrapped error.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), cause);
}

// An error from errno: "<what>: <strerror>".
Error ErrnoError(std::string_view what, int errnum);
// The same for the current errno.
Error ErrnoError(std::string_view what);

}  // namespace cloistra

template <>
struct fmt::formatter<cloistra::Error> : fmt::formatter<std::string_view> {
  auto format(const cloistra::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.What(), ctx);
  }
};

// TRY evaluates an expression yielding std::expected; on error it returns
// the error from the enclosing function, otherwise it yields the value.
#define CLOISTRA_TRY_CAT2(a, b) a##b
#define CLOISTRA_TRY_CAT(a, b) CLOISTRA_TRY_CAT2(a, b)
#define TRY(expr)                                                            \
  ({                                                                         \
    auto&& CLOISTRA_TRY_CAT(try_r_, __LINE__) = (expr);                      \
    if (!CLOISTRA_TRY_CAT(try_r_, __LINE__))                                 \
      return std::unexpected(std::move(CLOISTRA_TRY_CAT(try_r_, __LINE__)).error()); \
    std::move(CLOISTRA_TRY_CAT(try_r_, __LINE__)).value();                   \
  })

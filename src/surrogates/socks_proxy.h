// The SOCKS surrogate, through which the browser reaches the daemon with its
// isolation tag, and the passthrough proxy for other programs on the host.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "core/fd.h"
#include "net/listener.h"

namespace cloistra::surrogates {

using ReplyCode = std::uint8_t;
// The SOCKS reply code the browser gets when re-issuing its request with
// command `cmd` to the daemon failed with `e`.
ReplyCode socksReplyCodeFor(const Error& e, std::uint8_t cmd);

// SOCKS5 server on a unix socket in the runtime directory. Each browser
// connection is re-issued to the daemon with the isolation tag appended to
// its password, so a new tag moves later connections to new circuits.
class socksProxy : public std::enable_shared_from_this<socksProxy> {
 public:
  // Listens in the runtime directory and re-issues each browser request to
  // the daemon's SOCKS listener (network upNet, address upAddr).
  static Result<std::shared_ptr<socksProxy>> launch(config::Config& cfg, std::string upNet, std::string upAddr);
  ~socksProxy();

  // Draws a new tag; on failure the old one stays.
  Status newTag();
  // ":" and the current tag.
  std::string getTag() const;
  const std::string& path() const { return sPath_; }
  void close();

 private:
  socksProxy() = default;
  void handle(UniqueFd conn);

  mutable std::shared_mutex mu_;  // guards tag_
  std::string sPath_;
  std::string sNet_, sAddr_;
  std::string tag_;
  std::unique_ptr<net::Listener> l_;
};

// Relays bytes unchanged between a TCP listener and the daemon's SOCKS listener.
class passthroughProxy {
 public:
  static Result<std::unique_ptr<passthroughProxy>> launch(std::string_view network, std::string_view address,
                                                          std::string upNet, std::string upAddr);
  void close() { l_->Close(); }
  std::string address() const { return l_->Address(); }

 private:
  std::unique_ptr<net::Listener> l_;
};

}  // namespace cloistra::surrogates

// The browser's side of the control-port surrogate as pure functions: the
// framing of command lines and the filter that decides, line by line, what
// the browser gets back. Socket I/O and the daemon sit behind CtrlBackend.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cloistra::surrogates {

// A command line longer than this ends the connection: the browser has no
// business sending more, and an unbounded buffer is a memory lever.
inline constexpr std::size_t kMaxCommandLine = 64 * 1024;

struct LineRead {
  enum Kind { kNeedMore, kLine, kTooLong };
  Kind kind = kNeedMore;
  std::string_view line;  // kLine: the line without its LF
  std::size_t consumed = 0;  // kLine: bytes of `buf` used, LF included
};

// Finds the next LF-terminated line in `buf`. A line (or, without LF, the
// buffered prefix) of more than `limit` bytes gives kTooLong.
LineRead nextCommandLine(std::string_view buf, std::size_t limit = kMaxCommandLine);

struct Command {
  std::string name;  // upper-cased
  std::vector<std::string> args;  // as sent; two blanks give an empty one
};

// Trims the line of white space at both ends and splits it at single blanks.
Command parseCommand(std::string_view line);

// What the filter needs from the launcher. Forwarded queries give the raw
// lines of the daemon's reply (error replies included), or nothing when no
// reply could be had.
class CtrlBackend {
 public:
  virtual ~CtrlBackend() = default;
  virtual bool MonitorEnabled() const = 0;
  virtual const std::string& VeskVersion() const = 0;
  virtual std::optional<std::vector<std::string>> GetInfo(const std::string& key) = 0;
  virtual std::optional<std::vector<std::string>> GetConf(const std::string& key) = 0;
  // New isolation tag, then NEWNYM at the daemon; false when either failed.
  virtual bool NewNym() = 0;
  virtual std::vector<std::string> CircuitStatus() = 0;
  // Adds (true) or removes (false) this connection as a stream subscriber.
  virtual void Subscribe(bool on) = 0;
};

// One browser connection's filter: pre-authentication, then filtering.
class CtrlSession {
 public:
  explicit CtrlSession(CtrlBackend& backend) : backend_(backend) {}

  struct Step {
    std::string reply;  // CR LF terminated lines to send, possibly none
    // Set when the connection ends after the reply; `err` says why for
    // pre-authentication failures (logged by the caller).
    bool close = false;
    std::optional<Error> err;
  };

  Step Handle(std::string_view line);
  bool Authenticated() const { return authenticated_; }

 private:
  Step preAuth(const Command& c);
  std::string filtering(const Command& c);
  std::string protocolInfo(const Command& c) const;
  std::string getInfo(const Command& c);
  std::string getConf(const Command& c);
  std::string signal(const Command& c);
  std::string setEvents(const Command& c);

  CtrlBackend& backend_;
  bool authenticated_ = false;
  bool sentProtocolInfo_ = false;
};

}  // namespace cloistra::surrogates

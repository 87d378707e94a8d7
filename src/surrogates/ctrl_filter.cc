/*
 * Answers a browser's control-port commands from a small allowed set instead of passing them
 * through. nextCommandLine cuts a line from the buffer, parseCommand splits it, and
 * CtrlSession::Handle sends it to preAuth until AUTHENTICATE succeeds and to filtering from then
 * on. Replies are complete CRLF-terminated text, either built here or relayed from the backend,
 * which also supplies circuits, identity changes and event subscriptions.
 */
#include "surrogates/ctrl_filter.h"

#include <cctype>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "controlport/text.h"
#include "core/text.h"

namespace cloistra::surrogates {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text, valid only as long as that text is.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string line(std::string_view text) { return fmt::format("{}\r\n", text); }

std::string lines(const std::vector<std::string>& raw) {
  std::string out;
  for (const auto& l : raw) out += line(l);
  return out;
}

const std::string kUnrecognized = line("510 Unrecognized command");
const std::string kAuthRequired = line("514 Authentication required");
const std::string kVeskError = line("550 Unspecified Vesk error");
const std::string kOK = line("250 OK");

// The reply for a command that takes exactly one argument, or empty when it has one.
std::string argCountReply(const Command& c) {
  if (c.args.empty()) return line("512 Missing argument to " + c.name);
  if (c.args.size() > 1) return line("512 Too many arguments to " + c.name);
  return {};
}

// A decimal integer that fits in 32 bits, signed; from_chars alone would
// refuse a leading "+".
bool isInt32(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // Without the digit check "+-5" would pass, since from_chars accepts the minus left after the
    // plus is removed.
    if (s.empty() || !std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  }
  std::int32_t v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Raw daemon lines come without line ends, which are added here; no value means the request failed
// and becomes the 550 reply.
std::string relay(const std::optional<std::vector<std::string>>& raw) {
  return raw ? lines(*raw) : kVeskError;
}

}  // namespace

// The limit counts the bytes before the LF. With limit 5, "QUIT\r\n" has its LF at index 5 and is
// accepted with 6 bytes consumed; the CR stays in the text for parseCommand to trim. A buffer of
// exactly limit bytes with no LF still asks for more.
LineRead nextCommandLine(std::string_view buf, std::size_t limit) {
  std::size_t lf = buf.find('\n');
  if (lf == std::string_view::npos) return {buf.size() > limit ? LineRead::kTooLong : LineRead::kNeedMore, {}, 0};
  if (lf > limit) return {LineRead::kTooLong, {}, 0};
  return {LineRead::kLine, buf.substr(0, lf), lf + 1};
}

// Splits on single spaces without merging them, so "GETINFO  x" has two arguments, an empty one
// and "x", and is later refused as too many. Blank text gives an empty name and no arguments.
Command parseCommand(std::string_view text) {
  text = trim(text);
  Command c;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    std::size_t sp = text.find(' ', start);
    std::string_view field = text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start);
    if (first) {
      // Upper-casing the name here lets the dispatchers compare exactly; arguments keep their
      // case. The extra trim drops a tab left between the name and the first space.
      for (char ch : trim(field)) c.name.push_back(AsciiUpper(ch));
      first = false;
    } else {
      c.args.emplace_back(field);
    }
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return c;
}

CtrlSession::Step CtrlSession::Handle(std::string_view text) {
  Command c = parseCommand(text);
  if (!authenticated_) return preAuth(c);
  return {filtering(c), false, std::nullopt};
}

// PROTOCOLINFO is answered once before authentication; a repeat is refused. Each step that carries
// true also carries an Error with the reason.
CtrlSession::Step CtrlSession::preAuth(const Command& c) {
  if (c.name == "PROTOCOLINFO") {
    if (sentProtocolInfo_) return {kAuthRequired, true, Error("client already sent PROTOCOLINFO already")};
    sentProtocolInfo_ = true;
    return {protocolInfo(c), false, std::nullopt};
  }
  if (c.name == "AUTHCHALLENGE") {
    return {kUnrecognized, true, Error("client sent AUTHCHALLENGE, when not supported")};
  }
  if (c.name == "AUTHENTICATE") {
    // The surrogate offers the NULL method: who may reach its socket at all
    // is decided by where it is bound and by the peer check on accept.
    authenticated_ = true;
    return {kOK, false, std::nullopt};
  }
  if (c.name == "QUIT") return {"", true, Error("client requested connection close")};
  return {kAuthRequired, true, Errorf("invalid app command: '{}'", c.name)};
}

std::string CtrlSession::filtering(const Command& c) {
  if (c.name == "GETINFO") return getInfo(c);
  if (c.name == "GETCONF") return getConf(c);
  if (c.name == "SIGNAL") return signal(c);
  if (c.name == "SETEVENTS") return setEvents(c);
  if (c.name == "PROTOCOLINFO") return protocolInfo(c);
  // Anything not listed above ends here and never reaches the backend.
  return kUnrecognized;
}

// Every argument must be a 32-bit integer, but its value is not compared: "PROTOCOLINFO 9" still
// gets the version 1 reply. The first bad argument is named in the 513 reply.
std::string CtrlSession::protocolInfo(const Command& c) const {
  for (const auto& a : c.args) {
    if (!isInt32(a)) return line(fmt::format("513 No such version \"{}\"", a));
  }
  // The version is the daemon's text, unquoted from its own reply: quoted
  // again with escapes, it can neither end the string nor the line.
  return line("250-PROTOCOLINFO 1") + line("250-AUTH METHODS=NULL,HASHEDPASSWORD") +
         line("250-VERSION Vesk=" + controlport::Quote(backend_.VeskVersion())) + kOK;
}

// Keys are matched by exact case, unlike the names in getConf and signal. With the monitor off,
// the relayed keys and circuit-status fall through to the same 552 as an unknown key.
std::string CtrlSession::getInfo(const Command& c) {
  if (auto r = argCountReply(c); !r.empty()) return r;
  const std::string& key = c.args[0];
  bool monitor = backend_.MonitorEnabled();
  if (monitor && (key.starts_with("ns/id/") || key.starts_with("ip-to-country/"))) return relay(backend_.GetInfo(key));
  // Built from the backend's circuit list, not relayed through GetInfo like the keys above. With
  // no circuits the reply is still well formed: header, lone dot, 250 OK.
  if (monitor && key == "circuit-status") {
    std::string out = line("250+circuit-status=");
    for (const auto& circ : backend_.CircuitStatus()) out += line(circ);
    return out + line(".") + kOK;
  }
  if (key == "net/listeners/socks") return line("250-net/listeners/socks=\"127.0.0.1:9150\"") + kOK;
  return line(fmt::format("552 Unrecognized key \"{}\"", key));
}

std::string CtrlSession::getConf(const Command& c) {
  if (auto r = argCountReply(c); !r.empty()) return r;
  const std::string& key = c.args[0];
  // BRIDGE is the one setting passed on, and only while the monitor is enabled.
  if (EqualFoldASCII(key, "BRIDGE") && backend_.MonitorEnabled()) return relay(backend_.GetConf(key));
  return line(fmt::format("552 Unrecognized configuration key \"{}\"", key));
}

std::string CtrlSession::signal(const Command& c) {
  if (auto r = argCountReply(c); !r.empty()) return r;
  // NEWNYM is the only signal acted on; a false result from the backend becomes the 550 reply.
  if (EqualFoldASCII(c.args[0], "NEWNYM")) return backend_.NewNym() ? kOK : kVeskError;
  return line(fmt::format("552 Unrecognized signal code \"{}\"", c.args[0]));
}

std::string CtrlSession::setEvents(const Command& c) {
  // With the monitor off the command is answered as if it did not exist, whatever its arguments.
  if (!backend_.MonitorEnabled()) return kUnrecognized;
  // No arguments is a valid request that ends the subscription, which is why argCountReply is not
  // used here.
  if (c.args.empty()) {
    backend_.Subscribe(false);
    return kOK;
  }
  if (c.args.size() > 1) return line("512 Too many arguments to " + c.name);
  if (EqualFoldASCII(c.args[0], "STREAM")) {
    backend_.Subscribe(true);
    return kOK;
  }
  return line(fmt::format("552 Unrecognized event \"{}\"", c.args[0]));
}

}  // namespace cloistra::surrogates

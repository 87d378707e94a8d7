/*
 * Turns the lines of a control reply into a Response and back into lines. DecodeResponse cuts a
 * buffer at LF and feeds a ResponseDecoder, whose AddLine switches between status lines and the
 * dot-terminated block that a '+' line opens, until the final line completes the reply and Take
 * hands it over. WireLines reverses this for relaying and relies on the order in which AddLine
 * fills Data and RawLines.
 */
#include "controlport/reply.h"

#include <algorithm>

#include "controlport/text.h"
#include "core/log.h"

namespace cloistra::controlport {

std::string StatusError::Text() const { return fmt::format("{:03d} {}", Code, Message); }

std::optional<std::string_view> StatusText(int code) {
  switch (code) {
    case 250: return "OK";
    case 251: return "Operation was unnecessary";
    case 451: return "Resource exhausted";
    case 500: return "Syntax error: protocol";
    case 510: return "Unrecognized command";
    case 511: return "Unimplemented command";
    case 512: return "Syntax error in command argument";
    case 513: return "Unrecognized command argument";
    case 514: return "Authentication required";
    case 515: return "Bad authentication";
    case 550: return "Unspecified Vesk error";
    case 551: return "Internal error";
    case 552: return "Unrecognized entity";
    case 553: return "Invalid configuration value";
    case 554: return "Invalid descriptor";
    case 555: return "Unmanaged entity";
    case 650: return "Asynchronous event notification";
    default: return std::nullopt;
  }
}

namespace {

// Each stored string costs its bytes plus bookkeeping; counting both bounds
// memory even for a flood of empty lines.
constexpr std::size_t kPerLineCost = 32;

}  // namespace

// Only the message is escaped; Response::Reply keeps the raw bytes. Code 512 with "x" gives
// "Syntax error in command argument: x".
StatusError MakeStatusError(int code, std::string_view reply) {
  if (auto t = StatusText(code)) return {code, fmt::format("{}: {}", *t, log::Printable(reply))};
  return {code, fmt::format("Unknown status code ({:03d}): {}", code, log::Printable(reply))};
}

std::vector<std::string> WireLines(const Response& r) {
  std::vector<std::string> out;
  out.reserve(r.RawLines.size());
  std::size_t data = 0;  // the Data entry of the line being copied
  for (std::size_t i = 0; i < r.RawLines.size(); ++i) {
    const std::string& line = r.RawLines[i];
    out.push_back(line);
    // The final line has no Data entry, so the index stays where it is.
    if (line.size() < 4 || line[3] == ' ') continue;
    if (line[3] == '-') {
      ++data;
      continue;
    }
    // A data line: its text, then the block, are the next two Data entries;
    // the block's line count says which raw lines belong to it.
    std::size_t blockLines = 0;
    // The count decides where the block ends, because a block line may itself read "250 OK". For
    // Data {"k=", "a\n.b\n"} it is 2, so "a" and ".b" are copied, the second as "..b".
    if (data + 1 < r.Data.size()) blockLines = std::count(r.Data[data + 1].begin(), r.Data[data + 1].end(), '\n');
    data += 2;
    for (std::size_t k = 0; k < blockLines && i + 1 < r.RawLines.size(); ++k) {
      const std::string& b = r.RawLines[++i];
      out.push_back(b.starts_with('.') ? "." + b : b);
    }
    if (i + 1 < r.RawLines.size()) out.push_back(r.RawLines[++i]);  // the lone dot
  }
  return out;
}

Result<bool> ResponseDecoder::AddLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > kMaxLineLen) return Fail(Error("response line too long"));
  // Summed over the whole reply and checked before the line is stored. An empty block line counts
  // 32 + 1 = 33 bytes, so roughly a million of them reach the limit.
  bytes_ += line.size() + kPerLineCost;
  // A block is held twice (as one Data entry and as raw lines).
  if (inBlock_) bytes_ += line.size() + 1;
  if (bytes_ > kMaxResponseBytes) return Fail(Error("response too large"));

  if (inBlock_) {
    // Tested before a leading dot is removed: ".." is a block line holding one dot, not the end of
    // the block.
    if (line == ".") {
      inBlock_ = false;
      resp_.Data.push_back(std::move(block_));
      // A moved-from string has no specified content, and the next block must start empty.
      block_.clear();
      resp_.RawLines.emplace_back(".");
      return false;
    }
    if (line.starts_with('.')) line.remove_prefix(1);
    block_.append(line);
    block_ += '\n';
    resp_.RawLines.emplace_back(line);
    return false;
  }

  if (line.size() < 4) return Fail(Errorf("truncated response: '{}'", log::Printable(line)));
  int code = 0;
  for (char c : line.substr(0, 3)) {
    if (c < '0' || c > '9') {
      // -1 is caught by the check for codes below 100, so "2a0" and "+25" are refused there.
      code = -1;
      break;
    }
    code = code * 10 + (c - '0');
  }
  if (code < 100) return Fail(Errorf("invalid status code: '{}'", log::Printable(line.substr(0, 3))));
  if (started_ && code != resp_.Err.Code) {
    return Fail(Errorf("status code changed: {:03d} != {:03d}", code, resp_.Err.Code));
  }
  started_ = true;
  resp_.Err.Code = code;
  std::string_view text = line.substr(4);
  switch (line[3]) {
    case ' ':
      resp_.Reply = text;
      resp_.Err = MakeStatusError(code, text);
      resp_.RawLines.emplace_back(line);
      return true;
    case '-':
      resp_.Data.emplace_back(text);
      resp_.RawLines.emplace_back(line);
      return false;
    case '+':
      resp_.Data.emplace_back(text);
      resp_.RawLines.emplace_back(line);
      // The block follows as the next Data entry even when it is empty, the pairing WireLines
      // counts on.
      inBlock_ = true;
      return false;
    default:
      return Fail(Errorf("invalid separator: '{}'", log::Printable(line.substr(3, 1))));
  }
}

Response ResponseDecoder::Take() {
  // The reset that follows also clears the code and the byte count, so the next reply may use
  // another code and has the full size limit.
  Response r = std::move(resp_);
  *this = ResponseDecoder();
  return r;
}

Result<std::optional<Decoded>> DecodeResponse(std::string_view buf) {
  // Decoding starts afresh on each call, so a caller whose buffer has grown passes it again from
  // the reply's first byte.
  ResponseDecoder dec;
  std::size_t pos = 0;
  for (;;) {
    std::size_t lf = buf.find('\n', pos);
    if (lf == std::string_view::npos) {
      // The extra byte leaves room for a CR whose LF has not come yet.
      if (buf.size() - pos > kMaxLineLen + 1) return Fail(Error("response line too long"));
      return std::nullopt;
    }
    bool done = TRY(dec.AddLine(buf.substr(pos, lf - pos)));
    pos = lf + 1;
    if (done) return Decoded{dec.Take(), pos};
  }
}

}  // namespace cloistra::controlport

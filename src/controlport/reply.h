// Replies of the daemon's control protocol and their decoder. The decoder is
// pure: it takes lines (or a whole byte buffer) and never touches a socket,
// so the connection code and the fuzzer share exactly the same logic.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cloistra::controlport {

// The status of a complete reply. Every reply has one, successful ones too.
struct StatusError {
  int Code = 0;
  // "<table text>: <reply text>", or "Unknown status code (NNN): <reply text>",
  // the reply text's unprintable bytes as \xNN escapes.
  std::string Message;

  // "NNN <Message>": the text the reply's error shows.
  std::string Text() const;
  Error AsError() const { return Error(Text()); }
};

struct Response {
  StatusError Err;
  // The final line's text after the code and the separator.
  std::string Reply;
  // Each mid-reply line's text; a data line adds its text and then, as one
  // further entry, the decoded block (every line followed by LF).
  std::vector<std::string> Data;
  // Every line as received without its line end, block lines with their
  // leading dot removed, and "." after each block.
  std::vector<std::string> RawLines;

  int Code() const { return Err.Code; }
  // 250 and 251 are the daemon's two success codes.
  bool Ok() const { return Err.Code == 250 || Err.Code == 251; }
};

// The reply's lines as they go on the wire again (without line ends), for
// relaying it: RawLines keeps block lines with their escaping dot removed,
// so here each block line that begins with "." gets it back. Relaying
// RawLines as they are would end a block early at a line that was "..".
std::vector<std::string> WireLines(const Response& r);

// The text for a status code the daemon may send; nullopt for other codes.
std::optional<std::string_view> StatusText(int code);
StatusError MakeStatusError(int code, std::string_view reply);

// Bounds that keep a broken daemon from making the client eat memory.
inline constexpr std::size_t kMaxLineLen = 256 * 1024;
inline constexpr std::size_t kMaxResponseBytes = 32 * 1024 * 1024;

// Assembles one reply from its lines. Feed lines (without LF; a final CR is
// dropped) until AddLine yields true, then Take the reply. After an error the
// decoder must not be fed again: the stream is out of step.
class ResponseDecoder {
 public:
  Result<bool> AddLine(std::string_view line);
  Response Take();

 private:
  Response resp_;
  bool started_ = false;
  bool inBlock_ = false;
  std::string block_;
  std::size_t bytes_ = 0;
};

struct Decoded {
  Response resp;
  std::size_t consumed = 0;  // bytes of the buffer the reply took
};

// Decodes the first reply of `buf`: nullopt when the buffer ends before the
// reply does (a partial line longer than kMaxLineLen is an error instead).
Result<std::optional<Decoded>> DecodeResponse(std::string_view buf);

}  // namespace cloistra::controlport

// X authority files: finding the user's cookie for a local display and
// writing the one-entry file a container gets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace cloistra::x11 {

// The family of entries for local (Unix-socket) connections.
inline constexpr std::uint16_t kFamilyLocal = 256;

struct AuthorityEntry {
  std::uint16_t family;
  std::string address;  // the host name, for local entries
  std::string number;   // the display number as decimal text
  std::string name;     // authorization protocol
  std::string data;     // the cookie

  friend bool operator==(const AuthorityEntry&, const AuthorityEntry&) = default;
};

// The first local entry of `file` whose address is `hostname` and whose
// display number is `number`, both byte for byte. A malformed file is an
// error, so is a file without such an entry.
Result<AuthorityEntry> FindAuthorityEntry(std::string_view file, std::string_view hostname, std::string_view number);

// The entry in the file format: its family and four length-prefixed fields,
// big-endian. A field longer than 65535 bytes is an error.
Result<std::string> EncodeAuthorityEntry(const AuthorityEntry& e);

// The authority file for a container with host name `hostname` (the host's
// own when empty) that sees the display as number 0: a single entry with
// the user's cookie for host display `displayNumber`. The user's file is
// XAUTHORITY ("~/" meaning the home directory) or ~/.Xauthority.
Result<std::string> craftAuthority(std::string_view hostname, std::string_view displayNumber);

}  // namespace cloistra::x11

/*
 * Turns the user's X authority file into a single entry for a container. craftAuthority picks and
 * reads the file, has FindAuthorityEntry search it under the host's own name, then replaces
 * address and display number before EncodeAuthorityEntry writes the result. Parsing eats a
 * string_view from the front, so each read starts where the last one stopped.
 */
#include "x11/xauth.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "core/fsutil.h"

namespace cloistra::x11 {
namespace {

// Reads one big-endian 16-bit count from the front of `in`.
bool takeU16(std::string_view& in, std::uint16_t& v) {
  if (in.size() < 2) return false;
  v = static_cast<std::uint16_t>(static_cast<unsigned char>(in[0]) << 8 | static_cast<unsigned char>(in[1]));
  in.remove_prefix(2);
  return true;
}

// A field is a 16-bit length and that many bytes: 00 01 30 yields "0", and a length of 0 an empty
// field. The result points into the caller's buffer and must not outlive it.
Result<std::string_view> takeField(std::string_view& in) {
  std::uint16_t len;
  if (!takeU16(in, len)) return Fail(Error("truncated input buffer (length)"));
  if (in.size() < len) return Fail(Errorf("truncated input buffer (string) {} {}", in.size(), len));
  std::string_view f = in.substr(0, len);
  in.remove_prefix(len);
  return f;
}

// `f` may hold at most 65535 bytes, which EncodeAuthorityEntry checks first. A size of 300 is
// written as 0x01 0x2c.
void putField(std::string& out, std::string_view f) {
  out.push_back(static_cast<char>(f.size() >> 8));
  out.push_back(static_cast<char>(f.size() & 0xff));
  out.append(f);
}

Result<std::string> ownHostname() {
  char buf[HOST_NAME_MAX + 1];
  if (::gethostname(buf, sizeof buf) != 0) return Fail(ErrnoError("gethostname"));
  // gethostname need not end a truncated name with a zero byte.
  buf[HOST_NAME_MAX] = '\0';
  return std::string(buf);
}

// HOME first, as X clients look there for ~/.Xauthority; the password
// database when it is unset.
Result<std::string> homeDirectory() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw;
  passwd* found = nullptr;
  int err = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns 0 with a null result when the user has no entry, so `err` separates that
  // from a failed lookup.
  if (found == nullptr)
    return Fail(err != 0 ? ErrnoError("getpwuid", err) : Error("current user has no home directory"));
  return std::string(pw.pw_dir);
}

}  // namespace

Result<AuthorityEntry> FindAuthorityEntry(std::string_view file, std::string_view hostname, std::string_view number) {
  std::string_view in = file;
  for (;;) {
    AuthorityEntry e;
    // Running out of input between entries ends the search; inside an entry it is takeField's
    // truncation error.
    if (!takeU16(in, e.family)) return Fail(Error("failed to find an appropriate Xauthority entry"));
    std::string_view fields[4];
    for (auto& f : fields) f = TRY(takeField(in));
    if (e.family == kFamilyLocal && fields[0] == hostname && fields[1] == number) {
      e.address = fields[0];
      e.number = fields[1];
      e.name = fields[2];
      e.data = fields[3];
      return e;
    }
  }
}

Result<std::string> EncodeAuthorityEntry(const AuthorityEntry& e) {
  std::string out;
  out.push_back(static_cast<char>(e.family >> 8));
  out.push_back(static_cast<char>(e.family & 0xff));
  for (const std::string* f : {&e.address, &e.number, &e.name, &e.data}) {
    if (f->size() > 0xffff) return Fail(Errorf("Xauthority field of {} bytes is too long", f->size()));
    putField(out, *f);
  }
  return out;
}

Result<std::string> craftAuthority(std::string_view hostname, std::string_view displayNumber) {
  std::string own = TRY(ownHostname());
  std::string home = TRY(homeDirectory());
  std::string path;
  if (const char* x = std::getenv("XAUTHORITY"); x != nullptr) {
    std::string_view v(x);
    path = v.starts_with("~/") ? JoinPath(home, v.substr(2)) : std::string(v);
  } else {
    path = JoinPath(home, ".Xauthority");
  }
  std::string file = TRY(ReadFile(path));
  AuthorityEntry e = TRY(FindAuthorityEntry(file, own, displayNumber));
  // Replaced only after the lookup, which needs the host's values: host display "1" becomes number
  // "0" under the container's name.
  e.address = hostname.empty() ? own : std::string(hostname);
  e.number = "0";
  return EncodeAuthorityEntry(e);
}

}  // namespace cloistra::x11

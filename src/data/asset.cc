/*
 * Finds files linked into the executable by name and inflates them on request. Asset turns
 * backslashes into slashes, looks the name up in a table built on first use and passes the
 * compressed bytes to ReadEntry, which accepts exactly one complete gzip member and returns a new
 * string. The Must functions log a failure, print it on standard error and end the process, so
 * their callers have no error to handle.
 */
#include "data/asset.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "core/log.h"
#include "data/asset_table.h"

namespace cloistra::data {
namespace {

using Table = std::unordered_map<std::string_view, std::span<const unsigned char>>;

const Table& table() {
  // Built on first use from the linked-in array and never changed afterwards,
  // so concurrent readers need no lock.
  static const Table t = [] {
    // Keys and spans point into the linked-in arrays, and nothing is copied. If a name occurs
    // twice, emplace keeps the first entry.
    Table m;
    for (std::size_t i = 0; i < detail::kEmbeddedAssetCount; ++i) {
      const auto& e = detail::kEmbeddedAssets[i];
      m.emplace(e.name, std::span<const unsigned char>(e.gz, e.size));
    }
    return m;
  }();
  return t;
}

std::string quote(std::string_view s) { return fmt::format("\"{}\"", s); }

}  // namespace

Result<std::string> ReadEntry(std::string_view entryName, std::span<const unsigned char> gz) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("Read {}: {}", quote(entryName), why)); };
  // A gzip member has at least a 10-byte header and an 8-byte trailer, hence 18; the bytes
  // compared are the gzip magic and the deflate method.
  if (gz.size() < 18 || gz[0] != 0x1f || gz[1] != 0x8b || gz[2] != 8) return fail("gzip: invalid header");
  z_stream zs{};
  // 15 is the largest window and 16 asks for the gzip wrapper, which makes inflate check the
  // trailer's CRC and length itself.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return fail("gzip: cannot start decoder");
  zs.next_in = const_cast<Bytef*>(gz.data());
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR) {
      std::string why = zs.msg != nullptr ? zs.msg : "corrupt input";
      inflateEnd(&zs);
      // zlib reports a bad trailer as "incorrect data check"/"incorrect length check".
      if (why.find("check") != std::string::npos) return fail("gzip: invalid checksum");
      return fail("flate: " + why);
    }
    // A member cut short first uses up its input with Z_OK; the next call can make no progress and
    // returns Z_BUF_ERROR, which is how the missing end is noticed.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return fail("unexpected EOF");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      inflateEnd(&zs);
      return fail("gzip: decoder error");
    }
  }
  bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  // One member per entry: anything after it is damage, not a second file.
  if (trailing) return fail("gzip: trailing data after member");
  return out;
}

Result<std::string> Asset(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  const Table& t = table();
  auto it = t.find(key);
  if (it == t.end()) return Fail(Errorf("Asset {} not found", name));
  auto r = ReadEntry(it->first, it->second);
  if (!r) return Fail(Wrapf(r.error(), "Asset {} can't read by error: {}", name, r.error()));
  return r;
}

std::string MustAsset(std::string_view name) {
  auto r = Asset(name);
  if (!r) {
    log::Printf("{}", r.error());
    std::fprintf(stderr, "fatal: %s\n", r.error().What().c_str());
    // _Exit runs no exit handlers or static destructors and flushes no buffers; the message is
    // already out because stderr is unbuffered.
    std::_Exit(1);
  }
  return std::move(*r);
}

std::string MustDeploymentValue(std::string_view name) {
  for (const auto* v = detail::kDeploymentValues; v->name != nullptr; ++v) {
    if (name == v->name) return v->value;
  }
  log::Printf("deployment value {} not found", name);
  // A string_view need not end in a null byte, so the length is passed along with the pointer.
  std::fprintf(stderr, "fatal: deployment value %.*s not found\n", static_cast<int>(name.size()), name.data());
  std::_Exit(1);
}

}  // namespace cloistra::data

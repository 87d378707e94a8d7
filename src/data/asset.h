// The embedded asset store: files built into the executable, each kept as one
// gzip member and decompressed into a fresh buffer on every call.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace cloistra::data {

// The bytes of the embedded file `name` ("/" separated; a "\" counts as "/").
// Errors: "Asset NAME not found", "Asset NAME can't read by error: ...".
Result<std::string> Asset(std::string_view name);

// Asset for callers that cannot go on without it (start-up tables, filter
// policies): a missing or broken entry is a defect of the build, so it stops
// the program with the error.
std::string MustAsset(std::string_view name);

// A short text fixed by the deployment at build time (such as the signing
// key's identifier); a missing one stops the program, like MustAsset.
std::string MustDeploymentValue(std::string_view name);

// Decompresses one stored entry; exposed so tests can feed damaged members.
// Errors: "Read \"NAME\": <decoder error>".
Result<std::string> ReadEntry(std::string_view entryName, std::span<const unsigned char> gz);

}  // namespace cloistra::data

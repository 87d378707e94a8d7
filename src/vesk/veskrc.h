// Generation of the configuration file of the daemon the launcher runs in
// its own container.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"

namespace cloistra::vesk {

// Built-in bridge lines by transport name, each line prefixed with "Bridge ".
using BridgeTable = std::map<std::string, std::vector<std::string>>;

// The daemon's configuration text: the fixed template, the bridge and proxy
// sections the user asked for, and a freshly hashed control password. Sets
// cfg.Vesk.CtrlPassword (memory only) on success; draws, stores and saves a
// bridge seed when built-in bridges need one and none exists yet. Values the
// user supplied are refused when they carry control characters, so they can
// never add lines or directives of their own.
Result<std::string> CfgToSandboxVeskrc(config::Config& cfg, const BridgeTable& bridges);

// The order in which `n` built-in bridge lines are written for `seed`: a
// permutation of 0..n-1 that depends on the seed alone (not on the platform
// or the standard library).
std::vector<std::size_t> bridgeOrder(std::int64_t seed, std::size_t n);

// The "16:" form of `password` under the iterated and salted SHA-1
// string-to-key of RFC 4880 with coded count 96 (65536 bytes hashed).
std::string hashControlPassword(std::string_view password, std::span<const std::uint8_t, 8> salt);

// Lower-case hex of `n` bytes from the system's cryptographic random source.
Result<std::string> randomHex(std::size_t n);

}  // namespace cloistra::vesk

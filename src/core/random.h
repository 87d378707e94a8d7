// Bytes from the kernel's generator, for nonces, passwords, salts and tags.
#pragma once

#include <cstddef>
#include <span>

#include "core/error.h"

namespace cloistra {

// Fills `out` whole; a read cut short by a signal is carried on.
Status FillRandom(std::span<std::byte> out);

}  // namespace cloistra

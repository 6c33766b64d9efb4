// Random bytes from the operating system, for identifiers and key material.
// Thread-safety: both functions may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/error.h"

namespace kf::platform {

// Fills `out` with cryptographically secure random bytes from getrandom(2),
// or from /dev/urandom where that call does not exist. Fails with the
// system's reason text when no randomness can be had; `out` is then
// unspecified.
Status fill_random(std::span<std::uint8_t> out);

// A fresh random UUID (version 4, RFC 4122 variant) as 36 lower-case
// characters, 8-4-4-4-12 hex digits joined by hyphens. Fails as fill_random.
Result<std::string> uuid_v4();

}  // namespace kf::platform

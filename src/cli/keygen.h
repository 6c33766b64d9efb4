// The keygen command: draws a fresh Ed25519 key pair and prints it once as
// two environment-variable lines inside a commented banner. Nothing is
// written to disk and nothing is kept.
// Thread-safety: runs on the command's thread; shares no state.
#pragma once

#include <cstdint>
#include <span>

#include "cli/console.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace kf::cli {

// Where the seed's random bytes come from.
using RandomFill = Status (*)(std::span<std::uint8_t>);

// Prints the 13-line banner on standard output (the seed as
// KESTRELFIN_SIGNING_KEY, its public key as KESTRELFIN_VERIFY_KEY, the time
// from `clock`) and the keep-it-secret warning on standard error. When the
// random source fails nothing is printed and the error is "Cannot generate a
// signing key" with the system's reason as its cause.
Status run_keygen(Console& console, platform::Clock& clock, RandomFill fill);

// The same with the system clock and the operating system's random source.
Status run_keygen(Console& console);

}  // namespace kf::cli

/*
 * Makes an Ed25519 keypair and prints it as environment assignments. The longer run_keygen draws a
 * seed, derives the public key from it, builds the whole banner in memory and writes it in one
 * call; the short overload supplies the system clock and random source.
 */
#include "cli/keygen.h"

#include <chrono>
#include <string>

#include "core/provenance/ed25519.h"
#include "core/text/format.h"
#include "platform/hex.h"
#include "platform/random.h"

namespace kf::cli {

Status run_keygen(Console& console, platform::Clock& clock, RandomFill fill) {
  Ed25519Seed seed{};
  // Drawn before anything is printed: a failure leaves no half banner.
  if (auto st = fill(seed); !st) {
    return fail(Error::with_cause("Cannot generate a signing key", std::move(st.error())));
  }
  // The public key follows from the seed alone, so the seed is all that has to be stored for
  // signing.
  const Ed25519PublicKeyBytes public_key = ed25519_public_key(seed);
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.utc_now());

  std::string banner;
  // Apart from the two assignments, each banner line starts with "#", which the `.env` reader
  // skips.
  banner += "# KestrelFin Ed25519 Signing Keypair\n";
  banner += "# Generated at: " + text::format_rfc3339_utc(now) + "\n";
  banner += "#\n";
  banner += "# Set the signing key in your audit environment:\n";
  banner +=
      "KESTRELFIN_SIGNING_KEY=" + platform::hex_encode(std::span<const std::uint8_t>(seed)) + "\n";
  banner += "#\n";
  banner += "# Distribute the verify key to anyone who needs to verify reports:\n";
  banner +=
      "KESTRELFIN_VERIFY_KEY=" + platform::hex_encode(std::span<const std::uint8_t>(public_key)) +
      "\n";
  banner += "#\n";
  banner += "# Usage:\n";
  banner += "#   export KESTRELFIN_SIGNING_KEY=<key>    # in your CI/CD\n";
  banner += "#   kestrelfin audit trace.json --format json > report.json\n";
  banner += "#   kestrelfin verify report.json trace.json\n";
  console.out(banner);
  // Sent to standard error, so redirecting standard output to a file captures the banner without
  // this line.
  console.err_line("WARNING: Keep KESTRELFIN_SIGNING_KEY secret. Treat it like a password.");
  // The seed's only copy outside the printed text is cleared.
  wipe_secret(banner);
  wipe_secret(seed);
  return {};
}

Status run_keygen(Console& console) {
  return run_keygen(console, platform::system_clock(), &platform::fill_random);
}

}  // namespace kf::cli

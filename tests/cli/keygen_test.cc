// The keygen command: banner, key derivation and nothing on disk.
#include "cli/keygen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/dispatcher.h"
#include "core/provenance/digest.h"
#include "core/provenance/ed25519.h"
#include "platform/env.h"
#include "platform/hex.h"
#include "platform/random.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace kf::cli {
namespace {

// Splits on line feeds without adding an empty line after the last one. Text that does not end in
// a line feed gets a marker on its last line, so "a\n\nb" gives "a", "" and "b<no line feed>", and
// a missing final line feed shows up in a comparison.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string value_after(const std::string& line, std::string_view prefix) {
  EXPECT_TRUE(line.starts_with(prefix)) << line;
  // A failed EXPECT does not stop the function, and substr throws when it starts past the end. The
  // minimum turns a line that is too short into an empty value.
  return line.substr(std::min(prefix.size(), line.size()));
}

// Runs `kestrelfin keygen` from an empty working and home directory.
struct KeygenRun {
  std::string out, err;
  // Empty when the command finished without asking for an exit status, and -1 when run_cli
  // returned an error.
  std::optional<int> exit;
  bool wrote_nothing = false;
};

KeygenRun run_keygen_command() {
  test::TempDir dir;
  const auto cwd = std::filesystem::current_path();
  // Kept as an optional so that a HOME that was not set can be told from one that was, and be
  // unset again below.
  const auto home = platform::get_env("HOME");
  std::filesystem::current_path(dir.path());
  EXPECT_TRUE(platform::set_env("HOME", dir.path()).has_value());
  Console console;
  const std::vector<std::string> args = {"keygen"};
  auto outcome = run_cli(args, console);
  // The directory and HOME are put back before the outcome is checked. The checks on the way are
  // EXPECTs, which do not return early, so the restoring steps are reached even when one fails.
  std::filesystem::current_path(cwd);
  if (home) {
    EXPECT_TRUE(platform::set_env("HOME", *home).has_value());
  } else {
    EXPECT_TRUE(platform::unset_env("HOME").has_value());
  }
  EXPECT_TRUE(outcome.has_value());
  KeygenRun run;
  run.out = console.captured_out();
  run.err = console.captured_err();
  run.exit = outcome.value_or(std::optional<int>(-1));
  // The same folder served as working directory and as HOME, so one look covers both. It has to
  // happen before dir is destroyed at the end of the function.
  run.wrote_nothing = std::filesystem::is_empty(dir.path());
  return run;
}

TEST(Keygen, PrintsTheBannerWithADerivedKeyPairAndWritesNothing) {
  const KeygenRun run = run_keygen_command();
  EXPECT_EQ(run.exit, std::nullopt);
  EXPECT_TRUE(run.wrote_nothing);
  EXPECT_EQ(run.err, "WARNING: Keep KESTRELFIN_SIGNING_KEY secret. Treat it like a password.\n");
  const auto lines = lines_of(run.out);
  // Two heading lines and the eleven entries of the list below make 13. This is an ASSERT because
  // the indexes that follow rely on it.
  ASSERT_EQ(lines.size(), 13u) << run.out;
  EXPECT_EQ(lines[0], "# KestrelFin Ed25519 Signing Keypair");
  EXPECT_TRUE(lines[1].starts_with("# Generated at: ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("+00:00")) << lines[1];
  const std::vector<std::string> fixed = {
      "#",
      "# Set the signing key in your audit environment:",
      "",
      "#",
      "# Distribute the verify key to anyone who needs to verify reports:",
      "",
      "#",
      "# Usage:",
      "#   export KESTRELFIN_SIGNING_KEY=<key>    # in your CI/CD",
      "#   kestrelfin audit trace.json --format json > report.json",
      "#   kestrelfin verify report.json trace.json",
  };
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    // Entries 2 and 5 are empty placeholders for lines[4] and lines[7], which hold keys that
    // differ on each run.
    if (i == 2 || i == 5) continue;  // the key lines
    EXPECT_EQ(lines[i + 2], fixed[i]) << "line " << i + 3;
  }

  const std::string seed_hex = value_after(lines[4], "KESTRELFIN_SIGNING_KEY=");
  const std::string pub_hex = value_after(lines[7], "KESTRELFIN_VERIFY_KEY=");
  for (const std::string& key : {seed_hex, pub_hex}) {
    // The 32 bytes of a key are 64 hexadecimal digits, in lower case only.
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  }
  auto seed = parse_hex_32(seed_hex);
  ASSERT_TRUE(seed.has_value());
  // Derives the public key again from the printed seed, which proves that the two lines belong
  // together.
  EXPECT_EQ(platform::hex_encode(std::span<const std::uint8_t>(ed25519_public_key(*seed))),
            pub_hex);

  // Another run draws another pair.
  const KeygenRun second = run_keygen_command();
  EXPECT_NE(lines_of(second.out).at(4), lines[4]);
}

TEST(Keygen, GeneratedAtUsesTheClockInRfc3339) {
  test::FakeClock clock;
  Console console;
  // The 250 milliseconds check that the fraction of a second is printed, as ".250".
  clock.set_utc(std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{9} +
                std::chrono::milliseconds{250});
  ASSERT_TRUE(run_keygen(console, clock, &platform::fill_random).has_value());
  EXPECT_EQ(lines_of(console.captured_out()).at(1),
            "# Generated at: 2026-12-15T09:00:00.250+00:00");
}

TEST(Keygen, RandomFailurePrintsNothing) {
  test::FakeClock clock;
  Console console;
  // The unary plus turns the lambda, which captures nothing, into a plain function pointer, the
  // same kind of argument as &platform::fill_random.
  auto failing = +[](std::span<std::uint8_t>) -> Status { return fail("entropy unavailable"); };
  auto st = run_keygen(console, clock, failing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().chained(), "Cannot generate a signing key: entropy unavailable");
  // The random bytes must be drawn before the first line is printed, or a failure would leave a
  // banner without a key.
  EXPECT_EQ(console.captured_out(), "");
  EXPECT_EQ(console.captured_err(), "");
}

}  // namespace
}  // namespace kf::cli

/*
 * Draws random bytes from the kernel and shapes 16 of them into a UUID. Both sources loop over a
 * span that shrinks by what each call delivered, so short reads and interrupted calls lose
 * nothing.
 */
#include "platform/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>

#include "platform/hex.h"
#include "platform/os_error.h"

namespace kf::platform {
namespace {

Status fill_from_urandom(std::span<std::uint8_t> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  Status result;
  while (!out.empty()) {
    ssize_t n = ::read(fd, out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file sets no errno, so a read of 0 bytes is reported as EIO.
      result = os_fail(n < 0 ? errno : EIO);
      break;
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

}  // namespace

Status fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // Large requests may be served in parts; loop until all are filled.
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // `out` is by now only the part still unfilled, so the fallback goes on from there.
      if (errno == ENOSYS) return fill_from_urandom(out);
      return os_fail(errno);
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (auto st = fill_random(b); !st) return fail(std::move(st.error()));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // variant 10xx
  // 8-4-4-4-12 hex digits: groups of 4, 2, 2, 2 and 6 bytes.
  static constexpr std::size_t kGroupBytes[] = {4, 2, 2, 2, 6};
  std::string out;
  out.reserve(36);
  std::size_t at = 0;
  for (const std::size_t n : kGroupBytes) {
    if (at != 0) out.push_back('-');
    hex_encode_into(std::span<const std::uint8_t>(b).subspan(at, n), out);
    at += n;
  }
  return out;
}

}  // namespace kf::platform

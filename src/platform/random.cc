#include "platform/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>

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
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace kf::platform

/*
 * Reads a descriptor to its end through one reused buffer, passing each piece to a callback.
 */
#include "platform/file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os_error.h"

namespace kf::platform {

Status read_fd_in_chunks(int fd, const std::function<void(std::string_view)>& each) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // The signal came before any byte was transferred, so repeating the read loses nothing.
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) return {};
    // A short read is no end: 100 bytes read give a 100-byte view, and the loop goes on.
    each(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace kf::platform

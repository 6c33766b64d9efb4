#include "platform/file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os_error.h"

namespace kf::platform {

Status read_file_in_chunks(const std::string& path,
                           const std::function<void(std::string_view)>& each) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_fail(errno);
  std::vector<char> buf(64 * 1024);
  Status result;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = os_fail(errno);
      break;
    }
    if (n == 0) break;
    each(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return result;
}

}  // namespace kf::platform

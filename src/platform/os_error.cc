#include "platform/os_error.h"

#include <system_error>

namespace kf::platform {

std::string os_error_text(int err) {
  // std::system_category uses the re-entrant strerror_r underneath.
  return std::system_category().message(err);
}

}  // namespace kf::platform

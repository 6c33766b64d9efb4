/*
 * Wraps the C environment calls, turning a null result into none and a nonzero return into an
 * error made from errno.
 */
#include "platform/env.h"

#include <cerrno>
#include <cstdlib>

#include "platform/os_error.h"

namespace kf::platform {

std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied, because a later setenv or unsetenv may invalidate the pointer.
  return std::string(v);
}

Status set_env(const std::string& name, const std::string& value) {
  // With 0 as the last argument, setenv would keep an existing value and still report success.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) return os_fail(errno);
  return {};
}

Status unset_env(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) return os_fail(errno);
  return {};
}

std::optional<std::string> home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    auto v = get_env(name);
    if (v && !v->empty()) return v;
  }
  return std::nullopt;
}

}  // namespace kf::platform

// Environment variables of the process.
// Thread-safety: reading is safe while no thread changes the environment.
#pragma once

#include <optional>
#include <string>

namespace kf::platform {

// The value of variable `name`, or none when it is not set.
std::optional<std::string> get_env(const std::string& name);

}  // namespace kf::platform

// Environment variables of the process and the user's home folder.
// Thread-safety: reading is safe while no thread changes the environment;
// set_env and unset_env must not run while other threads read or write it.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace kf::platform {

// The value of variable `name`, or none when it is not set.
std::optional<std::string> get_env(const std::string& name);

// Sets variable `name` to `value`, replacing any earlier value. Fails with the
// system's reason text when the name is empty or contains '='.
Status set_env(const std::string& name, const std::string& value);

// Removes variable `name`; succeeds also when it was not set. Fails with the
// system's reason text when the name is empty or contains '='.
Status unset_env(const std::string& name);

// The user's home folder: HOME when set and non-empty, else USERPROFILE when
// set and non-empty, else none.
std::optional<std::string> home_dir();

}  // namespace kf::platform

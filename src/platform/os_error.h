// Turning operating-system error numbers into error values.
// Thread-safety: safe from any thread (no shared buffer is used).
#pragma once

#include <string>

#include "platform/error.h"

namespace kf::platform {

// The system's reason text for `err` (an errno value), such as
// "No such file or directory".
std::string os_error_text(int err);

// A failure whose message is the reason text of `err`.
inline std::unexpected<Error> os_fail(int err) { return fail(os_error_text(err)); }

}  // namespace kf::platform

// Reading a file piece by piece, for files too large to want in memory
// whole (a long event log read only to be counted).
// Thread-safety: callable from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kf::platform {

// Hands the rest of the open file `fd` (which stays open) to `each` in
// order, in pieces of at most 64 KiB that share one buffer (a piece is valid
// only during its call). Fails with the reason text when it cannot be read.
Status read_fd_in_chunks(int fd, const std::function<void(std::string_view)>& each);

}  // namespace kf::platform

// The limit of every request body the service reads: the HTTP session's
// parser stops reading there, and the JSON routes refuse a larger body.
// Thread-safety: a constant.
#pragma once

#include <cstddef>

namespace kf::server {

// The default limit of every request body the service reads (16 MiB).
inline constexpr std::size_t kRequestBodyLimitBytes = 16 * 1024 * 1024;

}  // namespace kf::server

// HTTP status codes in the form error messages show them: the three-digit
// code, a blank and the standard reason phrase ("401 Unauthorized"), or the
// code followed by "<unknown status code>" when the code has no standard
// phrase. The phrases come from our own table, never from the wire: HTTP/2
// replies carry none, and a server's own phrase is not to be trusted.
// Thread-safety: pure functions over a constant table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kf::platform {

// "401 Unauthorized"; "599 <unknown status code>" for an unlisted code.
std::string status_text(unsigned code);

}  // namespace kf::platform

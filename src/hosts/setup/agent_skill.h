// The skill file install gives an agent host: a Markdown instruction sheet
// that tells the host's model when and how to use this program. One fixed
// ASCII text, every line ended by CR LF; it is written, compared and hashed
// byte for byte, so its fingerprint changes with any edit here.
// Thread-safety: a constant.
#pragma once

#include <string_view>

namespace kf::hosts {

// The skill text, 123 lines of CR LF-ended ASCII.
std::string_view agent_skill_text();

}  // namespace kf::hosts

/*
 * Maps a host lifecycle event to its texts and its ends-a-run flag by using the enumerator's
 * number as an index into constant tables.
 */
#include "hosts/hook_event.h"

#include <cstddef>

namespace kf::hosts {
namespace {

struct EventInfo {
  std::string_view lifecycle;
  std::string_view type;
  bool terminal;
};

// Rows follow the order of the HookEvent enumerators, because info() indexes by number; a variant
// added or moved there needs the same change here and in kHookEventTexts.
constexpr std::array<EventInfo, 7> kInfo = {{
    {"session_start", "run_start", false},
    {"session_end", "run_end", true},
    {"after_agent", "run_end", true},
    {"subagent_start", "run_start", false},
    {"subagent_stop", "run_end", true},
    {"pre_compress", "run_end", false},
    {"stop", "run_end", true},
}};

const EventInfo& info(HookEvent v) { return kInfo[static_cast<std::size_t>(v)]; }

}  // namespace

std::string_view as_str(HookEvent v) { return kHookEventTexts[static_cast<std::size_t>(v)]; }
std::string_view lifecycle_event_text(HookEvent v) { return info(v).lifecycle; }
std::string_view event_type_text(HookEvent v) { return info(v).type; }
bool is_terminal(HookEvent v) { return info(v).terminal; }

}  // namespace kf::hosts

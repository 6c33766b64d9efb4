// Fuzz target of the Codex config.toml edits: any bytes either fail with a
// message or, where our block can be added, give a file that reads as TOML
// with our table, from which the removal gives back the bytes it had (a
// final line break added by install aside, and texts that name kestrelfin
// already left out); and the removal of any text
// either leaves it, or gives TOML without our table.
#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hosts/setup/mcp_registration.h"

namespace {

bool reads_without_ours(const std::string& text) {
  try {
    const toml::table doc = toml::parse(text);
    return !doc["mcp_servers"]["kestrelfin"];
  } catch (const toml::parse_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kf::hosts;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ManagedConfig config = mcp_managed_config(AgentHost::Codex, "/p/config.toml");

  auto removal = codex_text_without_registration(text);
  if (!removal && removal.error().message().empty()) std::abort();
  if (removal && removal->outcome == CodexRemoval::Outcome::removed &&
      !reads_without_ours(removal->text)) {
    std::abort();
  }

  auto plan = plan_codex_registration("/p/config.toml", text, config, false);
  if (!plan) {
    if (plan.error().message().empty()) std::abort();
    return 0;
  }
  // A text that names kestrelfin already (a comment like our markers, say)
  // is not the plain case the round trip is about.
  if (!plan->text || text.find("kestrelfin") != std::string::npos) return 0;
  if (plan->configs.size() != 1) std::abort();
  auto back = codex_text_without_registration(*plan->text, plan->configs[0].added_line_end);
  if (!back || back->outcome != CodexRemoval::Outcome::removed) std::abort();
  if (back->text != text) std::abort();
  return 0;
}

// Fuzz target of the install state reader: any text either is invalid (the
// empty state) or a version 1 state whose written text reads back to the
// same state, ends with "}" and has no final line feed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text/unicode.h"
#include "hosts/setup/install_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kf;
  using namespace kf::hosts;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!text::is_valid_utf8(text)) return 0;
  const LoadedInstallState loaded = parse_install_state(text);
  if (loaded.invalid) {
    if (!(loaded.state == InstallState{})) std::abort();
    return 0;
  }
  if (loaded.state.schema_version != 1) std::abort();
  const std::string written = install_state_text(loaded.state);
  if (written.empty() || written.back() != '}') std::abort();
  const LoadedInstallState back = parse_install_state(written);
  if (back.invalid || !(back.state == loaded.state)) std::abort();
  (void)install_record_value(
      loaded.state.installations.empty() ? InstallRecord{} : loaded.state.installations.front());
  return 0;
}

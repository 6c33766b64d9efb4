// Fuzz target of the stored span part form: any bytes either fail to unpack
// or unpack to a text that packs and unpacks back to itself; any bytes taken
// as a text pack and unpack back to themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/part_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kf::store_detail;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto round_trips = [](std::string_view text) {
    const std::string packed = pack_part_text(text);
    if (!is_packed_part(packed)) return false;
    auto back = unpack_part_text(packed);
    return back && *back == text;
  };
  if (auto text = unpack_part_text(bytes); text && !round_trips(*text)) std::abort();
  if (!round_trips(bytes)) std::abort();
  return 0;
}

// Fuzz target of the JSON text reader: any input either fails with a message
// or reads into a value tree whose compact text reads back to the same tree.
// Skipping must agree with reading on whether the text is well-formed JSON
// wherever no nesting limit is involved; reading straight into compact text
// must agree with reading on success and give the tree's compact text; the
// fast skip of common values must take only what reading takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  kf::json::Reader reader(text);
  auto value = reader.read_any();
  bool read_ok = value && reader.end_of_text();

  kf::json::Reader skipper(text);
  auto skipped = skipper.skip_value();
  bool skip_ok = skipped && skipper.end_of_text();
  if (read_ok && !skip_ok) std::abort();

  // The fast skip takes only values the reader takes, and ends where it ends.
  kf::json::Reader fast(text);
  if (fast.skip_common_value()) {
    kf::json::Reader whole(text);
    if (!whole.read_any() || whole.index() != fast.index()) std::abort();
  }

  kf::json::Reader compactor(text);
  std::string direct;
  auto compacted = compactor.read_any_compact(direct);
  bool compact_ok = compacted && compactor.end_of_text();
  if (compact_ok != read_ok) std::abort();
  if (read_ok && direct != kf::json::to_compact_text(*value)) std::abort();

  if (read_ok) {
    std::string compact = kf::json::to_compact_text(*value);
    kf::json::Reader again(compact);
    auto back = again.read_any();
    if (!back || !again.end_of_text()) std::abort();
    if (kf::json::to_compact_text(*back) != compact) std::abort();
    std::string pretty = kf::json::to_pretty_text(*value);
    kf::json::Reader pretty_reader(pretty);
    auto back_pretty = pretty_reader.read_any();
    if (!back_pretty || kf::json::to_compact_text(*back_pretty) != compact) std::abort();
  }
  return 0;
}

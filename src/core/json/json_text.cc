#include "core/json/json_text.h"

#include <limits>
#include <ostream>
#include <string>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace kf {

JsonText::JsonText(const JsonValue& value) {
  if (!value.is_null()) *this = from_compact_text(json::to_compact_text(value));
}

JsonText JsonText::from_compact_text(std::string_view compact) {
  JsonText t;
  if (compact != "null") t.block_ = make_block(compact);
  return t;
}

std::unique_ptr<char[]> JsonText::make_block(std::string_view text) {
  const std::size_t size = text.size();
  auto block = std::make_unique_for_overwrite<char[]>(sizeof size + size);
  std::memcpy(block.get(), &size, sizeof size);
  std::memcpy(block.get() + sizeof size, text.data(), size);
  return block;
}

JsonValue JsonText::value() const {
  if (!block_) return JsonValue(nullptr);
  // The text was written from a value tree or by the record reader, so it
  // is well-formed (a tree holding a string that is not UTF-8, which no
  // reader builds, gives a text the reader rejects: null then); its nesting
  // is whatever that tree held, hence no depth limit of a document.
  json::Reader r(compact(), std::numeric_limits<int>::max() - 1);
  JsonValue v;
  if (!r.read_any_into(v)) return JsonValue(nullptr);
  return v;
}

void PrintTo(const JsonText& v, std::ostream* os) { *os << v.compact(); }

}  // namespace kf

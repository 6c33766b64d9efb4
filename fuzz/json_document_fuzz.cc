// Fuzz target of the JSON document reader and the JSON text editor: any
// input either fails with a message in both syntaxes or reads; strict JSON
// reads the same with comments allowed; and the input edited to a changed
// value (its first member or element gone, a member added or an element
// appended, its last scalar replaced) reads back as that value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json_document.h"

namespace {

using kf::JsonValue;
using kf::json::JsonSyntax;

// `value` changed at the top and in its first nested container.
JsonValue changed(JsonValue value, int depth = 0) {
  if (value.is_object()) {
    if (!value.empty()) {
      auto first = value.begin();
      if (depth == 0 && (first->is_object() || first->is_array())) {
        *first = changed(*first, depth + 1);
      } else {
        value.erase(first);
      }
    }
    value["kf_added"] = JsonValue{{"x", JsonValue::array({1, "two"})}};
  } else if (value.is_array()) {
    if (!value.empty()) value.erase(value.begin());
    value.push_back(JsonValue{{"kf", nullptr}});
  } else {
    value = "replaced";
  }
  return value;
}

void check_edit(std::string_view text, JsonSyntax syntax, const JsonValue& value) {
  const JsonValue target = changed(value);
  const kf::json::EditedJsonText edited = kf::json::edit_json_text(text, syntax, target);
  auto back = kf::json::read_json_document(edited.text, syntax);
  if (!back || *back != target) std::abort();
  // Editing back to the original value reads back as it, too.
  const kf::json::EditedJsonText undone = kf::json::edit_json_text(edited.text, syntax, value);
  auto again = kf::json::read_json_document(undone.text, syntax);
  if (!again || *again != value) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto strict = kf::json::read_json_document(text);
  auto commented = kf::json::read_json_document(text, JsonSyntax::JsonWithComments);
  if (strict && (!commented || *commented != *strict)) std::abort();
  if (!strict && strict.error().message().empty()) std::abort();
  if (!commented && commented.error().message().empty()) std::abort();
  if (strict) check_edit(text, JsonSyntax::Json, *strict);
  if (commented) check_edit(text, JsonSyntax::JsonWithComments, *commented);
  return 0;
}

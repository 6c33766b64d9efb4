#include "core/model/fixes_file.h"

#include <utility>

#include "core/json/json_record.h"

namespace kf {

Result<FixesFile> parse_fixes_text(std::string_view text, const std::string& path) {
  // The usual shape first; its error is dropped, since the text may still be
  // a report whose "fixes" member is what we want.
  if (auto fixes = Fix::list_from_json_text(text)) return FixesFile{std::move(*fixes), {}};

  auto value = json::from_json_text<JsonValue>(text);
  if (!value) return fail(Error::with_cause("Invalid JSON in " + path, value.error()));

  if (value->is_object()) {
    auto it = value->find("fixes");
    if (it != value->end()) {
      auto fixes = Fix::list_from_json_value(*it);
      if (!fixes) return fail(Error::with_cause("`fixes` field is not a Fix array", fixes.error()));
      FixesFile file{std::move(*fixes), {}};
      auto total = value->find("total_tokens");
      if (total != value->end() && total->is_number_unsigned() &&
          total->get<std::uint64_t>() <= UINT32_MAX) {
        file.trace_tokens = static_cast<std::uint32_t>(total->get<std::uint64_t>());
      }
      return file;
    }
  }
  return fail(path + " is neither a Fix array nor an audit report with a `fixes` field");
}

}  // namespace kf

/*
 * Supplies DiffLine's JSON code and the token count that each line keeps.
 */
#include "core/model/diff.h"

namespace kf {

std::string_view as_str(DiffAction a) { return json::enum_text(a); }

KF_JSON_RECORD_DEFINE(DiffLine)

Result<std::vector<DiffLine>> DiffLine::read_json_list(json::Reader& r) {
  std::vector<DiffLine> lines;
  if (auto s = json::Codec<std::vector<DiffLine>>::read(r, lines); !s) return fail(s.error());
  return lines;
}

std::uint32_t kept_tokens(const DiffLine& line) {
  switch (line.action) {
    case DiffAction::Keep:
      return line.tokens_actual;
    case DiffAction::Delete:
      return 0;
    case DiffAction::Trim:
      // A trim from 100 to 40 keeps 40; without a suggestion it keeps all 100 and so saves
      // nothing.
      return line.tokens_suggested.value_or(line.tokens_actual);
  }
  return line.tokens_actual;
}

}  // namespace kf

#include "core/model/diff.h"

namespace kf {

std::string_view as_str(DiffAction a) { return json::enum_text(a); }

Result<DiffLine> DiffLine::read_json(json::Reader& r) {
  DiffLine line;
  if (auto s = json::read_record(r, line); !s) return fail(s.error());
  return line;
}

Result<DiffLine> DiffLine::from_json_text(std::string_view text) {
  return json::from_json_text<DiffLine>(text);
}

Result<std::vector<DiffLine>> DiffLine::read_json_list(json::Reader& r) {
  std::vector<DiffLine> lines;
  if (auto s = json::Codec<std::vector<DiffLine>>::read(r, lines); !s) return fail(s.error());
  return lines;
}

std::size_t DiffLine::match_field(std::string_view key) {
  return json::match_field<DiffLine>(key);
}

JsonValue DiffLine::to_json_value() const { return json::record_to_value(*this); }

void DiffLine::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void DiffLine::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

std::uint32_t kept_tokens(const DiffLine& line) {
  switch (line.action) {
    case DiffAction::Keep:
      return line.tokens_actual;
    case DiffAction::Delete:
      return 0;
    case DiffAction::Trim:
      return line.tokens_suggested.value_or(line.tokens_actual);
  }
  return line.tokens_actual;
}

}  // namespace kf

#include "core/model/stored_trace.h"

namespace kf {

Result<StoredTrace> StoredTrace::read_json(json::Reader& r) {
  StoredTrace row;
  if (auto s = json::read_record(r, row); !s) return fail(s.error());
  return row;
}

Result<StoredTrace> StoredTrace::from_json_text(std::string_view text) {
  return json::from_json_text<StoredTrace>(text);
}

void StoredTrace::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

}  // namespace kf

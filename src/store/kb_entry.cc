/*
 * Produces a match's JSON in three forms, compact, indented and as a value tree, all from its one
 * record declaration in kb_entry.h.
 */
#include "store/kb_entry.h"

namespace kf {

KF_JSON_RECORD_DEFINE(KgpStep)
KF_JSON_RECORD_DEFINE(KgpEntry)

void KbMatch::write_json(std::string& out) const { json::write_record(json::Out{out}, *this); }

void KbMatch::write_json_pretty(std::string& out, int level) const {
  json::write_record(json::Out{out, true, level}, *this);
}

JsonValue KbMatch::to_json_value() const { return json::record_to_value(*this); }

}  // namespace kf

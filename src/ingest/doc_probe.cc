#include "ingest/doc_probe.h"

#include <string>

#include "core/json/json_reader.h"

namespace kf::ingest {
namespace {

// How much of a value is probed: the document records its first element and
// its "messages" and "runs" members, such a member's value its first element,
// an element only its own keys.
enum class Depth { Document, Value, Element };

std::uint32_t key_bit(std::string_view key) {
  static constexpr std::pair<std::string_view, std::uint32_t> kKeys[] = {
      {"type", kKeyType},
      {"message", kKeyMessage},
      {"run_type", kKeyRunType},
      {"child_runs", kKeyChildRuns},
      {"observations", kKeyObservations},
      {"traces", kKeyTraces},
      {"traceId", kKeyTraceIdCamel},
      {"usageDetails", kKeyUsageDetails},
      {"resourceSpans", kKeyResourceSpans},
      {"scopeSpans", kKeyScopeSpans},
      {"messages", kKeyMessages},
      {"role", kKeyRole},
      {"data", kKeyData},
      {"meta", kKeyMeta},
      {"resource_spans", kKeyResourceSpansSnake},
      {"scope_spans", kKeyScopeSpansSnake},
      {"runs", kKeyRuns},
      {"payload", kKeyPayload},
      {"sessionId", kKeySessionIdCamel},
      {"projectHash", kKeyProjectHash},
      {"$set", kKeySetUpdate},
      {"$rewindTo", kKeyRewindTo},
      {"trace_id", kKeyTraceId},
      {"steps", kKeySteps},
  };
  for (const auto& [name, bit] : kKeys) {
    if (name == key) return bit;
  }
  return 0;
}

DocProbe::TypeText classify_type(std::string_view text) {
  if (text == "user") return DocProbe::TypeText::User;
  if (text == "assistant") return DocProbe::TypeText::Assistant;
  for (const std::string_view codex :
       {"session_meta", "turn_context", "event_msg", "response_item", "compacted"}) {
    if (text == codex) return DocProbe::TypeText::CodexRecord;
  }
  return DocProbe::TypeText::Other;
}

// A value nothing is probed in is checked by the reader's fast skip first;
// what the skip does not take is read again the full way, which finds any
// error. Each value on the way down to such a spot is skipped in vain once
// more, so after kFastTries of them the rest of that value is read the full
// way: nesting cannot make the probe scan the same bytes again and again.
constexpr int kFastTries = 4;

Status scan_value(json::Reader& r, DocProbe* probe, Depth depth, int fast_tries);

Status scan_scalar(json::Reader& r, unsigned char c) {
  switch (c) {
    case 'n': {
      auto s = r.read_null_if_present();
      if (!s) return fail(s.error());
      return {};
    }
    case 't':
    case 'f': {
      auto s = r.read_bool();
      if (!s) return fail(s.error());
      return {};
    }
    case '"': {
      r.eat();
      std::string scratch;
      auto s = r.read_string_body(scratch);
      if (!s) return fail(s.error());
      return {};
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = r.read_number();
    if (!n) return fail(n.error());
    return {};
  }
  return fail(r.peek_error("expected value"));
}

Status scan_array(json::Reader& r, DocProbe* probe, Depth depth, int fast_tries) {
  if (auto s = r.enter(); !s) return s;
  r.eat();
  if (probe != nullptr) probe->kind = DocProbe::Kind::Array;
  bool first = true;
  std::size_t index = 0;
  // Until the first conversation entry is found, the leading elements of the
  // document's array are probed for one.
  bool seek_entry = probe != nullptr && depth == Depth::Document;
  DocProbe element_probe;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return fail(more.error());
    if (!*more) break;
    DocProbe* sub = nullptr;
    if (probe != nullptr && index == 0 && depth != Depth::Element) {
      probe->first = std::make_unique<DocProbe>();
      sub = probe->first.get();
    } else if (seek_entry && index < kProbeEntryElements) {
      element_probe = DocProbe();
      sub = &element_probe;
    }
    ++index;
    if (auto s = scan_value(r, sub, Depth::Element, fast_tries); !s) return s;
    if (seek_entry && sub != nullptr &&
        (sub->type == DocProbe::TypeText::User || sub->type == DocProbe::TypeText::Assistant)) {
      probe->entry_among_first = sub->is_transcript_entry();
      seek_entry = false;
    }
  }
  if (auto s = r.end_seq(); !s) return s;
  r.leave();
  return {};
}

Status scan_object(json::Reader& r, DocProbe* probe, Depth depth, int fast_tries) {
  if (probe != nullptr) probe->kind = DocProbe::Kind::Object;
  Status members = r.each_key([&](std::string_view key) -> Status {
    DocProbe* sub = nullptr;
    bool is_type = false;
    std::uint32_t bit_of_key = 0;
    if (probe != nullptr) {
      const std::uint32_t bit = key_bit(key);
      bit_of_key = bit;
      probe->keys |= bit;
      is_type = bit == kKeyType;
      // A repeated key keeps its last value, so a later "messages" or "runs"
      // starts over.
      if ((bit == kKeyMessages || bit == kKeyRuns) && depth == Depth::Document) {
        std::unique_ptr<DocProbe>& member = bit == kKeyMessages ? probe->messages : probe->runs;
        member = std::make_unique<DocProbe>();
        sub = member.get();
      }
    }
    if (auto s = r.read_colon(); !s) return s;
    if (probe != nullptr && depth == Depth::Document &&
        (bit_of_key == kKeyData || bit_of_key == kKeyMeta)) {
      auto c = r.skip_ws();
      if (bit_of_key == kKeyData) probe->data_array = c && *c == '[';
      if (bit_of_key == kKeyMeta) probe->meta_object = c && *c == '{';
    }
    if (is_type) {
      auto c = r.skip_ws();
      if (c && *c == '"') {
        r.eat();
        std::string text_scratch;
        auto text = r.read_string_body(text_scratch);
        if (!text) return fail(text.error());
        probe->type = classify_type(*text);
        return {};
      }
      probe->type = DocProbe::TypeText::Other;
    }
    return scan_value(r, sub, Depth::Value, fast_tries);
  });
  if (!members) return members;
  if (auto s = r.end_map(); !s) return s;
  r.leave();
  return {};
}

// Mirrors the reader's whole-value read step for step (same primitives in the
// same order), so its errors are the reader's own.
Status scan_value(json::Reader& r, DocProbe* probe, Depth depth, int fast_tries) {
  if (probe == nullptr && fast_tries > 0) {
    const json::Reader before = r;
    if (r.skip_common_value()) return {};
    r = before;
    --fast_tries;
  }
  auto c = r.skip_ws();
  if (!c) return fail(r.peek_error("EOF while parsing a value"));
  if (*c == '[') return scan_array(r, probe, depth, fast_tries);
  if (*c == '{') return scan_object(r, probe, depth, fast_tries);
  return scan_scalar(r, *c);
}

}  // namespace

bool DocProbe::is_transcript_entry() const {
  return kind == Kind::Object && (type == TypeText::User || type == TypeText::Assistant) &&
         has(kKeyMessage);
}

bool DocProbe::is_codex_record() const {
  return kind == Kind::Object && type == TypeText::CodexRecord && has(kKeyPayload);
}

bool DocProbe::is_gemini_record() const {
  if (kind != Kind::Object) return false;
  return (has(kKeySessionIdCamel) && has(kKeyProjectHash)) || has(kKeySetUpdate | kKeyRewindTo);
}

Result<DocProbe> probe_document(std::string_view text) {
  json::Reader r(text);
  DocProbe probe;
  if (auto s = scan_value(r, &probe, Depth::Document, kFastTries); !s) return fail(s.error());
  if (auto s = r.end_of_text(); !s) return fail(s.error());
  return probe;
}

}  // namespace kf::ingest

// Fuzz target of the OTLP spool receipt reader that the start-up recovery
// runs: any input either fails with a message or gives a receipt whose text
// reads back as written. Each span part text of the receipt decodes and
// writes the same text again, and each group's parts assemble into a trace
// whose compact text reads back, whatever the parts hold (parent id cycles,
// repeated span ids, absurd times or counts). The recovery's store writes
// are built too, and the parts of each are assembled as the store would;
// where the store tells of a trace without assembling it, the assembly
// agrees. The writes' parts unpack to their texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/otlp/spool.h"
#include "server/otlp/trace_merge.h"
#include "store/part_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto receipt = kf::server::read_otlp_spool_receipt_json(text);
  if (!receipt) {
    if (receipt.error().message().empty()) std::abort();
    return 0;
  }

  const std::string written = kf::server::write_otlp_spool_receipt_json(*receipt);
  auto again = kf::server::read_otlp_spool_receipt_json(written);
  if (!again || kf::server::write_otlp_spool_receipt_json(*again) != written) std::abort();

  for (const kf::server::OtlpReceiptSpans& group : receipt->span_parts) {
    std::vector<kf::SpanPart> parts;
    parts.reserve(group.parts.size());
    for (const kf::SpanPartText& part_text : group.parts) {
      auto part = kf::SpanPart::from_json_text(part_text.data);
      if (!part || part->span_id != part_text.span_id) std::abort();
      std::string rewritten;
      part->write_json(rewritten);
      if (rewritten != part_text.data) std::abort();
      parts.push_back(std::move(*part));
    }
    kf::Trace trace = kf::stored_otlp_trace(group.trace_id, std::move(parts), "sha");
    std::string compact;
    trace.write_json(compact);
    if (!kf::Trace::from_json_text(compact)) std::abort();
  }

  auto outcomes = std::make_shared<kf::server::MergeOutcomes>();
  std::vector<kf::SpanTraceWrite> writes = kf::server::otlp_store_writes(
      std::move(receipt->traces), std::move(receipt->span_parts), "sha", outcomes);
  for (kf::SpanTraceWrite& write : writes) {
    // The store tells a trace whose parts are all plain, one keeping its
    // step, undegraded and without issues, without assembling it: the
    // assembly must agree.
    bool plain = true;
    bool kept = false;
    std::set<std::string> ids;
    // The writes hold their parts as the store keeps them: packed.
    std::vector<kf::SpanPartText> texts = write.parts;
    for (kf::SpanPartText& part : texts) {
      plain = plain && part.plain;
      kept = kept || part.keeps_step;
      ids.insert(part.span_id);
      auto unpacked = kf::store_detail::unpack_part_text(part.data);
      if (!unpacked) std::abort();
      part.data = std::move(*unpacked);
    }
    auto trace = kf::assemble_stored_otlp_trace(write.trace_id, texts, write.source);
    if (!trace) std::abort();
    if (plain && kept && ids.size() == write.parts.size()) {
      const auto* record = trace->metadata.packed_record<kf::NormalizationRecord>("otlp");
      if (record == nullptr || record->degraded_ingest || !record->issues.empty()) std::abort();
    }
  }
  return 0;
}

#include "server/otlp/trace_merge.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/model/stored_trace.h"
#include "core/text/format.h"
#include "ingest/otlp_trace_assembly.h"
#include "pipeline/redaction.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace kf::server {
namespace {

std::string merge_now_rfc3339() {
  return text::format_rfc3339_utc(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::system_clock().utc_now()));
}

// The compact row of a trace stored without a report.
// The row of a trace the store holds no part of yet, with its facts.
void set_first_row(SpanTraceWrite& write, Trace&& trace) {
  PreparedRow row =
      prepare_stored_row(StoredTrace{merge_now_rfc3339(), std::move(trace), std::nullopt});
  write.row_if_first = std::move(row.text);
  write.facts_if_first = std::move(row.facts);
}

// A spool entry's bytes as the writer left them: a regular file, read
// without following a link.
Result<std::string> read_spool_entry(const std::string& path) {
  auto kind = platform::lstat_kind(path);
  if (!kind) return fail(std::move(kind.error()));
  if (*kind == platform::FileKind::symlink) return fail("it is a symbolic link");
  if (*kind != platform::FileKind::regular) return fail("it is not a regular file");
  return platform::read_file(path, UINT64_MAX, platform::FinalLink::refuse);
}

}  // namespace

namespace {

// Whether no two of `parts` share a span id.
bool span_ids_distinct(const std::vector<SpanPart>& parts) {
  std::vector<std::string_view> ids;
  ids.reserve(parts.size());
  for (const SpanPart& part : parts) ids.push_back(part.span_id);
  std::ranges::sort(ids);
  return std::ranges::adjacent_find(ids) == ids.end();
}

}  // namespace

std::vector<SpanPart> union_span_parts(std::vector<SpanPart> stored,
                                       std::vector<SpanPart> incoming) {
  // Parts that repeat no span id are taken as they come.
  if (stored.empty() && span_ids_distinct(incoming)) return incoming;
  std::map<std::string, std::size_t, std::less<>> at;
  for (std::size_t i = 0; i < stored.size(); ++i) at.emplace(stored[i].span_id, i);
  for (SpanPart& part : incoming) {
    auto it = at.find(part.span_id);
    if (it != at.end()) {
      stored[it->second] = std::move(part);
    } else {
      at.emplace(part.span_id, stored.size());
      stored.push_back(std::move(part));
    }
  }
  return stored;
}

OtlpRequestTraces prepare_otlp_request(std::vector<SpanPartGroup> groups,
                                       std::string_view payload_sha256) {
  OtlpRequestTraces out;
  out.traces.reserve(groups.size());
  out.span_parts.reserve(groups.size());
  for (SpanPartGroup& group : groups) {
    // A span id repeated in one request keeps its latest version, as across
    // requests.
    std::vector<SpanPart> parts = union_span_parts({}, std::move(group.parts));
    OtlpReceiptSpans spans{group.trace_id, {}};
    spans.parts.reserve(parts.size());
    for (SpanPart& part : parts) {
      redact_span_part(part);
      spans.parts.push_back(span_part_text(part));
    }
    out.traces.push_back(
        stored_otlp_trace(std::move(group.trace_id), std::move(parts), payload_sha256));
    out.span_parts.push_back(std::move(spans));
  }
  return out;
}

std::vector<SpanTraceWrite> otlp_store_writes(std::vector<Trace> traces,
                                              const std::vector<OtlpReceiptSpans>& span_parts,
                                              const std::string& payload_sha256,
                                              std::shared_ptr<MergeOutcomes> outcomes) {
  outcomes->metadata.assign(traces.size(), std::nullopt);
  std::vector<SpanTraceWrite> writes;
  writes.reserve(traces.size());
  for (std::size_t i = 0; i < traces.size(); ++i) {
    SpanTraceWrite write;
    write.trace_id = traces[i].trace_id;
    // Packed here rather than on the store's one writer thread, from the
    // receipt's texts, which are only read.
    if (i < span_parts.size()) {
      write.parts.reserve(span_parts[i].parts.size());
      for (const SpanPartText& part : span_parts[i].parts) {
        write.parts.push_back(packed_span_part(part));
      }
    }
    write.parts_packed = true;
    // A trace whose root has not come is still being exported: its row is
    // written once the rest has come (or a read asks for it), not now and
    // again then.
    write.row_waits =
        !write.parts.empty() &&
        std::ranges::none_of(write.parts, [](const SpanPartText& p) { return p.root; });
    if (!write.row_waits) set_first_row(write, std::move(traces[i]));
    write.source = payload_sha256;
    // A trace told of without being assembled has no record that the reply
    // could read: it is neither degraded nor has an issue.
    write.told = [outcomes, i](const Trace* trace) {
      outcomes->metadata[i] = trace != nullptr ? trace->metadata : TraceMetadata{};
    };
    writes.push_back(std::move(write));
  }
  return writes;
}

Result<OtlpRecovery> recover_otlp_spool(const TraceStore& store, const std::string& spool_dir) {
  OtlpRecovery out;
  // A spool that cannot be listed holds nothing to recover; the server
  // starts all the same, and its writes say why they fail.
  auto kind = platform::lstat_kind(spool_dir);
  if (kind && *kind == platform::FileKind::missing) return out;
  if (kind && *kind != platform::FileKind::directory) {
    out.warnings.push_back("warning: OTLP spool " + spool_dir +
                           " is not a directory; no receipt was recovered");
    return out;
  }
  auto names = kind ? platform::list_dir(spool_dir)
                    : Result<std::vector<std::string>>(fail(std::move(kind.error())));
  if (!names) {
    out.warnings.push_back("warning: cannot list OTLP spool " + spool_dir +
                           "; no receipt was recovered: " + names.error().chained());
    return out;
  }
  auto stored = store.stored_receipts().wait();
  if (!stored) return fail(std::move(stored.error()));

  struct Pending {
    std::string name;
    OtlpSpoolReceipt receipt;
  };
  std::vector<Pending> pending;
  for (const std::string& name : *names) {
    if (!is_otlp_receipt_name(name) || std::ranges::binary_search(*stored, name)) continue;
    const std::string path = spool_dir + "/" + name;
    auto text = read_spool_entry(path);
    auto receipt = text ? read_otlp_spool_receipt_json(*text)
                        : Result<OtlpSpoolReceipt>(fail(std::move(text.error())));
    if (!receipt) {
      out.warnings.push_back("OTLP spool receipt " + path +
                             " was not recovered: " + receipt.error().chained());
      ++out.unreadable;
      continue;
    }
    pending.push_back({name, std::move(*receipt)});
  }
  // In the order they were received (the names are random).
  std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
    return a.receipt.received_at < b.receipt.received_at;
  });

  for (Pending& p : pending) {
    std::vector<SpanTraceWrite> writes;
    if (!p.receipt.span_parts.empty()) {
      writes =
          otlp_store_writes(std::move(p.receipt.traces), p.receipt.span_parts,
                            p.receipt.source_payload_sha256, std::make_shared<MergeOutcomes>());
      std::vector<OtlpReceiptSpans>().swap(p.receipt.span_parts);
    } else {
      // Written before parts were kept: a row the store lacks comes back.
      for (Trace& trace : p.receipt.traces) {
        auto row = store.get_trace(trace.trace_id).wait();
        if (!row) return fail(std::move(row.error()));
        if (*row) continue;
        SpanTraceWrite write;
        write.trace_id = trace.trace_id;
        set_first_row(write, std::move(trace));
        writes.push_back(std::move(write));
      }
    }
    auto saved = store.save_span_traces(p.name, std::move(writes)).wait();
    if (!saved) {
      return fail(
          Error::with_cause("cannot store OTLP spool receipt " + p.name, std::move(saved.error())));
    }
    ++out.recovered;
  }
  return out;
}

}  // namespace kf::server

// One agent run as its producer sends it: an OpenTelemetry SDK cuts a run's
// spans into several requests (a batch per delay, a root that ends last), so
// the receiver keeps each span's redacted part (ingest/otlp_span_part.h)
// in the store beside the trace's row, and the row, whenever it is read, is
// the trace that all parts received for its trace id give, a repeated span
// id taking its latest version: the store makes it from the parts with
// ingest's assembly (ingest/otlp_stored_trace.h) once writes of it pause or
// a read comes. A
// trace received in one request is stored as its request's trace. The same writes serve a request
// and the start-up recovery of spool receipts that were acknowledged but not stored (a crash
// between the receipt's fsync and the store write). Thread-safety: pure functions, except that the
// writes' merge functions record their outcome in a shared MergeOutcomes, which a caller reads only
// after the store call has finished.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/trace.h"
#include "ingest/otlp_reader.h"
#include "platform/error.h"
#include "server/otlp/spool.h"
#include "store/trace_store.h"

namespace kf::server {

// The traces and redacted parts of one request, in first-appearance order
// of their trace ids: each group's parts with a repeated span id kept once
// (the latest version, at the first one's place), redacted; each trace that
// of the group's parts alone, redacted with `payload_sha256`.
struct OtlpRequestTraces {
  std::vector<Trace> traces;
  std::vector<OtlpReceiptSpans> span_parts;
};
OtlpRequestTraces prepare_otlp_request(std::vector<SpanPartGroup> groups,
                                       std::string_view payload_sha256);

// `stored` (one per span id, in arrival order) with `incoming` added: a
// repeated span id replaces the part in its place, a new one is appended.
std::vector<SpanPart> union_span_parts(std::vector<SpanPart> stored,
                                       std::vector<SpanPart> incoming);

// The metadata of the trace each write's trace id has when it merged with
// stored parts (none where the request's own trace was stored; empty when
// every part is plain and one keeps its step), by write.
struct MergeOutcomes {
  std::vector<std::optional<TraceMetadata>> metadata;
};

// The store writes of one request: for each trace, its part texts, its row
// when the store holds no part of it yet, and the payload digest the store
// assembles a merged row with; the telling records the merged metadata in
// `outcomes`. `traces` are taken over (the rows are written here); the
// parts are packed from `span_parts`, which are only read, so that a
// receipt's writer may read them at the same time.
std::vector<SpanTraceWrite> otlp_store_writes(std::vector<Trace> traces,
                                              const std::vector<OtlpReceiptSpans>& span_parts,
                                              const std::string& payload_sha256,
                                              std::shared_ptr<MergeOutcomes> outcomes);

// What the start-up recovery did.
struct OtlpRecovery {
  std::size_t recovered = 0;   // receipts stored now
  std::size_t unreadable = 0;  // receipts that could not be read
  // A line for each unreadable receipt, and one for a spool that could not
  // be listed.
  std::vector<std::string> warnings;
};

// Stores every receipt in `spool_dir` whose name the store does not list as
// stored, in the order they were received: a receipt with span parts is
// written as its request was; one without (written before parts were kept)
// gives the rows of its traces that the store does not have. Receipts are
// read as the writer writes them: a regular file, no link followed, of one of
// the two receipt schemas; any other is named in a warning and skipped. A
// spool that does not exist holds nothing; one that is no directory or
// cannot be listed gives a warning and nothing. Fails when a store call
// fails.
Result<OtlpRecovery> recover_otlp_spool(const TraceStore& store, const std::string& spool_dir);

}  // namespace kf::server

#include "server/otlp/receiver.h"

#include <zlib.h>

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "core/json/json_reader.h"
#include "core/provenance/digest.h"
#include "core/text/case_map.h"
#include "core/text/format.h"
#include "core/text/join.h"
#include "core/text/unicode.h"
#include "ingest/otlp_protobuf.h"
#include "ingest/otlp_reader.h"
#include "ingest/otlp_usage.h"
#include "pipeline/redaction.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "server/otlp/reply.h"
#include "server/otlp/spool.h"
#include "server/otlp/trace_merge.h"
#include "server/runtime.h"
#include "store/store_awaitable.h"

namespace kf::server {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kGzipChunkBytes = 32 * 1024;
// Payloads from this size on return their parse's freed memory to the
// system; for smaller ones the sweep would cost more than it gives back.
constexpr std::size_t kReleaseAfterPayloadBytes = 1024 * 1024;

constexpr std::string_view kDegradedMessage =
    "KestrelFin accepted the batch with degraded ingest; hard enforcement is disabled";
constexpr std::string_view kSpoolUnavailable = "durable OTLP spool is unavailable";

bool otlp_header_printable(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

std::string_view trim_otlp_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

void report_otlp_line(const AppState& state, std::string line) {
  if (state.log_line) state.log_line(line);
}

// Reads an array of objects: in each, a member under one of `keys` is read
// by `check`, any other member is skipped, and with `key_required` one of
// `keys` must be there. False at the first thing that does not fit; `r` is
// then wherever the reading stopped.
template <class Check>
bool otlp_objects_pass(json::Reader& r, std::initializer_list<std::string_view> keys,
                       bool key_required, Check&& check) {
  if (r.skip_ws() != '[') return false;
  r.eat();
  bool first = true;
  std::string scratch;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return false;
    if (!*more) break;
    if (r.skip_ws() != '{') return false;
    r.eat();
    bool key_first = true;
    bool found = false;
    for (;;) {
      auto key = r.next_key(key_first, scratch);
      if (!key) return false;
      if (!*key) break;
      const bool wanted = std::find(keys.begin(), keys.end(), **key) != keys.end();
      if (!r.read_colon()) return false;
      if (wanted) {
        if (!check(r)) return false;
        found = true;
      } else if (!r.skip_value()) {
        return false;
      }
    }
    if (!r.end_map() || (key_required && !found)) return false;
  }
  return static_cast<bool>(r.end_seq());
}

bool otlp_array_is_empty(json::Reader& r) {
  if (r.skip_ws() != '[') return false;
  r.eat();
  if (r.skip_ws() != ']') return false;
  r.eat();
  return true;
}

// A scope list: objects each with an empty "spans" array.
bool otlp_scopes_are_empty(json::Reader& r) {
  return otlp_objects_pass(r, {"spans"}, true, otlp_array_is_empty);
}

// A resource list: objects each without scopes or with an empty scope list.
// A scope list that is not empty ends the test at once: the reader takes
// over.
bool otlp_resources_are_empty(json::Reader& r) {
  return otlp_objects_pass(r, {"scopeSpans", "scope_spans"}, false, otlp_scopes_are_empty);
}

}  // namespace

OtlpContentType classify_otlp_content_type(const HeaderList& headers) {
  const auto value = find_header(headers, "content-type");
  if (!value || !otlp_header_printable(*value)) return OtlpContentType::Unsupported;
  const std::string media =
      text::ascii_lower_case(trim_otlp_blanks(value->substr(0, value->find(';'))));
  if (media == "application/json") return OtlpContentType::Json;
  if (media == "application/x-protobuf") return OtlpContentType::Protobuf;
  return OtlpContentType::Unsupported;
}

OtlpContentEncoding classify_otlp_content_encoding(const HeaderList& headers) {
  const auto value = find_header(headers, "content-encoding");
  if (!value) return OtlpContentEncoding::Identity;
  if (!otlp_header_printable(*value)) return OtlpContentEncoding::Unsupported;
  const std::string coding = text::ascii_lower_case(trim_otlp_blanks(*value));
  if (coding.empty() || coding == "identity") return OtlpContentEncoding::Identity;
  if (coding == "gzip") return OtlpContentEncoding::Gzip;
  return OtlpContentEncoding::Unsupported;
}

Result<std::string> decode_otlp_gzip(std::string_view bytes) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) {
    return fail("cannot initialise the gzip decoder");
  }
  std::string out;
  std::optional<Error> failure;
  // zlib's input pointer is not const-qualified; it never writes through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in =
      static_cast<uInt>(std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max()));
  std::size_t fed = z.avail_in;
  unsigned char chunk[kGzipChunkBytes];
  int rc = Z_OK;
  for (;;) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = sizeof chunk - z.avail_out;
    if (out.size() + produced > kMaxOtlpPayloadBytes) {
      failure = Error("decompressed OTLP payload exceeds the request limit");
      failure->set_kind(ErrorKind::LimitExceeded);
      break;
    }
    out.append(reinterpret_cast<const char*>(chunk), produced);
    if (rc == Z_STREAM_END) break;
    if (z.avail_in == 0 && fed < bytes.size()) {
      const std::size_t rest =
          std::min<std::size_t>(bytes.size() - fed, std::numeric_limits<uInt>::max());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + fed));
      z.avail_in = static_cast<uInt>(rest);
      fed += rest;
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      failure = Error("unexpected end of gzip stream");
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failure = Error(z.msg != nullptr ? z.msg : "gzip data error");
      break;
    }
    if (z.avail_in == 0 && produced == 0) {
      failure = Error("unexpected end of gzip stream");
      break;
    }
  }
  inflateEnd(&z);
  if (failure) {
    // Every stop but the limit is damaged input.
    if (failure->kind() != ErrorKind::LimitExceeded) failure->set_kind(ErrorKind::Corruption);
    return fail(std::move(*failure));
  }
  return out;
}

bool otlp_json_batch_is_empty(std::string_view text) {
  json::Reader r(text);
  if (r.skip_ws() != '{') return false;
  r.eat();
  bool first = true;
  std::string scratch;
  std::optional<bool> camel;
  std::optional<bool> snake;
  for (;;) {
    auto key = r.next_key(first, scratch);
    if (!key) return false;
    if (!*key) break;
    const bool is_camel = **key == "resourceSpans";
    const bool is_snake = **key == "resource_spans";
    if (!r.read_colon()) return false;
    if (is_camel || is_snake) {
      // A list with a span, or of another shape, ends the test: the reader
      // takes over.
      if (!otlp_resources_are_empty(r)) return false;
      (is_camel ? camel : snake) = true;
    } else if (!r.skip_value()) {
      return false;
    }
  }
  if (!r.end_map() || !r.end_of_text()) return false;
  return camel.value_or(snake.value_or(false));
}

// Both readers of a payload, before the UTF-8 and empty-batch tests.
template <class T, class Protobuf, class Json>
Result<std::vector<T>> read_otlp_payload(std::string_view bytes, bool protobuf,
                                         Protobuf&& from_protobuf, Json&& from_json) {
  if (protobuf) return from_protobuf(bytes);
  if (!text::is_valid_utf8(bytes)) {
    std::size_t pos = 0;
    char32_t ignored = 0;
    while (pos < bytes.size() && text::next_scalar(bytes, pos, ignored)) {
    }
    return fail(Error::with_cause("OTLP/HTTP JSON payload must be valid UTF-8",
                                  Error("invalid UTF-8 sequence at byte " + std::to_string(pos))));
  }
  if (otlp_json_batch_is_empty(bytes)) return std::vector<T>{};
  return from_json(bytes);
}

Result<std::vector<SpanPartGroup>> parse_otlp_payload_parts(std::string_view bytes, bool protobuf) {
  return read_otlp_payload<SpanPartGroup>(
      bytes, protobuf, [](std::string_view b) { return parse_otlp_protobuf_parts(b); },
      [](std::string_view b) { return parse_otlp_json_parts(b); });
}

Result<std::vector<Trace>> parse_otlp_payload(std::string_view bytes, bool protobuf) {
  return read_otlp_payload<Trace>(
      bytes, protobuf, [](std::string_view b) { return parse_otlp_protobuf(b); },
      [](std::string_view b) { return parse_otlp_json(b); });
}

// What a reply tells of one trace: whether its "otlp" normalisation record
// says degraded_ingest, and the record's issues. Outside the anonymous
// namespace: coroutine frames hold it.
struct OtlpIngestNote {
  bool degraded = false;
  std::vector<std::string> issues;
};

namespace {

OtlpIngestNote otlp_ingest_note(const TraceMetadata& metadata) {
  OtlpIngestNote note;
  if (const auto* record = metadata.packed_record<NormalizationRecord>("otlp")) {
    note.degraded = record->degraded_ingest;
    note.issues.assign(record->issues.begin(), record->issues.end());
    return note;
  }
  const auto it = metadata.find("otlp");
  if (it == metadata.end() || !it->second.is_object()) return note;
  const JsonValue& record = it->second;
  if (auto d = record.find("degraded_ingest");
      d != record.end() && d->is_boolean() && d->get<bool>()) {
    note.degraded = true;
  }
  if (auto list = record.find("issues"); list != record.end() && list->is_array()) {
    for (const JsonValue& issue : *list) {
      if (issue.is_string()) note.issues.push_back(issue.get<std::string>());
    }
  }
  return note;
}

std::optional<std::string> degraded_ingest_message(const std::vector<OtlpIngestNote>& notes) {
  bool degraded = false;
  std::set<std::string> issues;
  for (const OtlpIngestNote& note : notes) {
    degraded = degraded || note.degraded;
    issues.insert(note.issues.begin(), note.issues.end());
  }
  if (!degraded) return std::nullopt;
  if (issues.empty()) return std::string(kDegradedMessage);
  const std::vector<std::string> sorted(issues.begin(), issues.end());
  return std::string(kDegradedMessage) + ": " + text::join(sorted, ", ");
}

}  // namespace

std::optional<std::string> degraded_ingest_message(const std::vector<Trace>& traces) {
  std::vector<OtlpIngestNote> notes;
  notes.reserve(traces.size());
  for (const Trace& t : traces) notes.push_back(otlp_ingest_note(t.metadata));
  return degraded_ingest_message(notes);
}

// A request's payload: the body as received and, for a gzip body, the
// decoded bytes beside it. Outside the anonymous namespace: coroutine frames
// hold it.
struct OtlpPayload {
  std::string body;
  std::string decoded;
  bool gzip = false;
  std::string_view bytes() const { return gzip ? decoded : body; }
};

// The spans of a request whose trace id is longer than any route can
// address (kMaxTraceIdBytes): refused, and counted in the partial success.
// Outside the anonymous namespace: coroutine frames hold it.
struct OtlpRejectedSpans {
  std::uint64_t spans = 0;

  // The reply's message: the degraded-ingest one and this refusal's, as
  // there are.
  std::optional<std::string> message(std::optional<std::string> degraded) const {
    if (spans == 0) return degraded;
    std::string refusal = "spans whose trace id is longer than " +
                          std::to_string(kMaxTraceIdBytes) + " bytes were rejected";
    if (!degraded) return refusal;
    return *degraded + "; " + refusal;
  }
};

// Takes the groups whose trace id is too long out of `groups`.
OtlpRejectedSpans reject_unaddressable_traces(std::vector<SpanPartGroup>& groups) {
  OtlpRejectedSpans out;
  std::erase_if(groups, [&out](const SpanPartGroup& group) {
    if (group.trace_id.size() <= kMaxTraceIdBytes) return false;
    out.spans += group.parts.size();
    return true;
  });
  return out;
}

// The blocking jobs of a request, over its payload and receipt, which
// outlive them; named types for the same reason.
struct OtlpGzipJob {
  const std::string* body;
  Result<std::string> operator()() const { return decode_otlp_gzip(*body); }
};

struct OtlpSpoolJob {
  const std::string* spool_dir;
  OtlpSpoolFiles* files;
  const OtlpSpoolReceipt* receipt;
  const OtlpSpoolPublished* published = nullptr;
  Result<std::string> operator()() const {
    static const OtlpSpoolPublished kNotTold;
    return write_otlp_spool_receipt(*spool_dir, *receipt, files,
                                    published != nullptr ? *published : kNotTold);
  }
};

// What spooling a request's receipt left and, when the receipt was written
// and the store writes were made and sent, the store's answer to them.
struct OtlpSpoolAndStore {
  BlockingOutcome<Result<std::string>> spooled;
  std::optional<StoreCall<void>::Next> stored;
  // Why the store writes could not be made, or sent, when they could not.
  std::string writes_failure;
};

// Where the spool job and the making of the store writes meet. The writes
// go to the store once they are made and the receipt is on disk under its
// name: the second of the two to arrive lets go of the receipt's part texts
// (both are done reading them) and sends them, while the spool job flushes
// the directory. The outcome goes back to the request's executor once the
// store has answered and the job has ended: the request is answered only
// with its receipt's name flushed, which a power failure could take away
// before.
template <class Handler>
struct OtlpSpoolMeeting {
  OtlpSpoolMeeting(Handler h, const TraceStore& s, OtlpSpoolReceipt& r)
      : handler(std::move(h)), work(asio::make_work_guard(handler)), store(s), receipt(r) {}

  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  const TraceStore& store;
  OtlpSpoolReceipt& receipt;
  // The writes made, and the receipt named (or the job ended without it).
  std::atomic<int> left{2};
  // The store's side settled, and the spool job ended.
  std::atomic<int> unsettled{2};
  OtlpSpoolAndStore out;
  std::vector<SpanTraceWrite> writes;
  bool writes_made = false;
  // The published receipt's path, set by the spool job before it arrives.
  std::optional<std::string> receipt_path;

  // Each side's writes to the meeting happen before its arrival; the second
  // to arrive sees both.
  static void arrive(const std::shared_ptr<OtlpSpoolMeeting>& m) {
    if (m->left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    try {
      std::vector<OtlpReceiptSpans>().swap(m->receipt.span_parts);
      if (!m->receipt_path || !m->writes_made) {
        settle(m);
        return;
      }
      const std::string& path = *m->receipt_path;
      StoreCall<void> call =
          m->store.save_span_traces(path.substr(path.find_last_of('/') + 1), std::move(m->writes));
      if (call.is_ready()) {
        m->out.stored = [ready = std::move(call)]() mutable { return std::move(ready); };
        settle(m);
        return;
      }
      // The store's request holds the meeting until it has answered.
      StoreCall<void>::send(std::move(call).take_pending(), [m](StoreCall<void>::Next next) {
        m->out.stored = std::move(next);
        settle(m);
      });
    } catch (...) {
      // Nothing was sent: the receipt stays for the next start-up to store.
      m->out.writes_failure = caught_failure();
      m->out.stored.reset();
      settle(m);
    }
  }

  // The store's side, or the spool job, is done with the meeting: the last
  // posts the outcome to the request's executor, where writes left unsent
  // are let go too.
  static void settle(const std::shared_ptr<OtlpSpoolMeeting>& m) {
    if (m->unsettled.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    auto ex = asio::get_associated_executor(m->handler, m->work.get_executor());
    asio::post(ex, [m]() mutable {
      const std::vector<SpanTraceWrite> unsent = std::move(m->writes);
      OtlpSpoolAndStore out = std::move(m->out);
      std::move(m->handler)(std::move(out));
    });
    m->work.reset();
  }

  // Runs the spool job: arrives once the receipt is named (or at the job's
  // end without it), then settles once the directory is flushed.
  static void spool(const std::shared_ptr<OtlpSpoolMeeting>& m, OtlpSpoolJob job) {
    bool arrived = false;
    const OtlpSpoolPublished published = [&m, &arrived](const std::string& path) {
      m->receipt_path = path;
      arrived = true;
      arrive(m);
    };
    job.published = &published;
    m->out.spooled = run_caught(job);
    if (!arrived) arrive(m);
    settle(m);
  }
};

// The store writes of a request's traces (taken over) and of its receipt's
// span parts (only read), made beside the receipt's write.
struct OtlpWritesMaker {
  std::vector<Trace>* traces;
  OtlpSpoolReceipt* receipt;
  std::shared_ptr<MergeOutcomes> outcomes;
  std::vector<SpanTraceWrite> operator()() const {
    return otlp_store_writes(std::move(*traces), receipt->span_parts,
                             receipt->source_payload_sha256, outcomes);
  }
};

// Starts the receipt's write on the blocking pool (inline without one),
// then makes the store writes on this thread; each arrives at their meeting.
struct OtlpSpoolAndStoreStart {
  const AppState* state;
  OtlpSpoolJob spool;
  OtlpWritesMaker make_writes;

  template <class Handler>
  void operator()(Handler handler) const {
    using Meeting = OtlpSpoolMeeting<Handler>;
    auto meeting =
        std::make_shared<Meeting>(std::move(handler), state->store, *make_writes.receipt);
    const auto job = [meeting, spool = spool] { Meeting::spool(meeting, spool); };
    if (state->blocking != nullptr) {
      asio::post(*state->blocking, job);
    } else {
      job();
    }
    auto made = run_caught(make_writes);
    if (made.value) {
      meeting->writes = std::move(*made.value);
      meeting->writes_made = true;
    }
    meeting->out.writes_failure = std::move(made.failure);
    Meeting::arrive(meeting);
  }
};

// Writes the receipt of `make_writes` to the spool on the blocking pool, its
// JSON written to the file as it is made, while `make_writes` makes the
// request's store writes on this thread; whichever of the two ends last lets
// go of the receipt's span parts and sends the writes to the store, and only
// once the receipt is on disk, under the receipt's file name, while the job
// flushes the directory. The request's coroutine resumes once, with the
// spooling's outcome and the store's answer, when both are in. The receipt's
// traces are not read, so the writes may take them.
asio::awaitable<OtlpSpoolAndStore> spool_then_store(const AppState& state,
                                                    OtlpWritesMaker make_writes) {
  const std::string spool_dir = state.spool_dir ? *state.spool_dir : std::string();
  const OtlpSpoolAndStoreStart start{
      &state, OtlpSpoolJob{&spool_dir, state.spool_files.get(), make_writes.receipt},
      std::move(make_writes)};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(OtlpSpoolAndStore)>(
      start, asio::use_awaitable);
}

namespace {

// The refusal of a request before its body is read: a body that could not
// be read whole, then an unsupported type or encoding.
std::optional<Response> refuse_otlp_request(const Request& request, OtlpContentType type,
                                            OtlpContentEncoding encoding) {
  const bool protobuf = type == OtlpContentType::Protobuf;
  if (request.body_failure == BodyFailure::too_large) {
    return otlp_error_response(
        413, kGrpcResourceExhausted,
        "OTLP payload exceeds the " + std::to_string(kMaxOtlpPayloadBytes) + "-byte request limit",
        protobuf);
  }
  if (request.body_failure != BodyFailure::none) {
    return otlp_error_response(400, kGrpcInvalidArgument, "unable to read OTLP request body",
                               protobuf);
  }
  if (type == OtlpContentType::Unsupported) {
    return otlp_error_response(
        415, kGrpcInvalidArgument,
        "OTLP receiver supports Content-Type: application/json or application/x-protobuf", false);
  }
  if (encoding == OtlpContentEncoding::Unsupported) {
    return otlp_error_response(415, kGrpcInvalidArgument,
                               "OTLP receiver supports Content-Encoding: gzip or identity",
                               protobuf);
  }
  return std::nullopt;
}

// Decodes a gzip body into `payload.decoded` on the blocking pool; the
// refusal when the decoder failed, the output is too large or the data is
// not gzip.
asio::awaitable<std::optional<Response>> decode_otlp_payload(const AppState& state,
                                                             OtlpPayload& payload, bool protobuf) {
  if (!payload.gzip) co_return std::nullopt;
  const OtlpGzipJob decode{&payload.body};
  auto job = co_await run_blocking_caught(state.blocking, decode);
  if (!job.value) {
    report_otlp_line(state, "OTLP gzip worker failed: " + job.failure);
    co_return otlp_error_response(503, kGrpcUnavailable,
                                  "OTLP decompression is temporarily unavailable", protobuf);
  }
  Result<std::string>& gz = *job.value;
  if (!gz && gz.error().kind() == ErrorKind::LimitExceeded) {
    co_return otlp_error_response(413, kGrpcResourceExhausted,
                                  "decompressed OTLP payload exceeds the " +
                                      std::to_string(kMaxOtlpPayloadBytes) + "-byte request limit",
                                  protobuf);
  }
  if (!gz) {
    report_otlp_line(state, "OTLP gzip decode failed: " + gz.error().message());
    co_return otlp_error_response(400, kGrpcInvalidArgument,
                                  "invalid gzip-compressed OTLP/HTTP payload", protobuf);
  }
  payload.decoded = std::move(*gz);
  co_return std::nullopt;
}

// The payload read into each trace id's span parts, or the refusal of a
// malformed one. The payload's texts are let go once read.
std::expected<std::vector<SpanPartGroup>, Response> read_otlp_groups(const AppState& state,
                                                                     OtlpPayload& payload,
                                                                     bool protobuf) {
  auto parsed = parse_otlp_payload_parts(payload.bytes(), protobuf);
  if (!parsed) {
    report_otlp_line(state, "OTLP ingest rejected malformed payload: " + parsed.error().chained());
    return std::unexpected(otlp_error_response(400, kGrpcInvalidArgument,
                                               protobuf ? "invalid OTLP/HTTP protobuf trace payload"
                                                        : "invalid OTLP/HTTP JSON trace payload",
                                               protobuf));
  }
  std::vector<SpanPartGroup> groups = std::move(*parsed);
  parsed = Result<std::vector<SpanPartGroup>>();
  const std::size_t payload_bytes = payload.bytes().size();
  // Swapped with an empty text, not assigned one: assigning the empty text
  // keeps the old capacity, and with it the whole body.
  std::string().swap(payload.body);
  std::string().swap(payload.decoded);
  // A large payload's parse leaves its freed memory scattered through the
  // allocator, where the receipt and the store rows, written in one piece
  // each, cannot reuse it; handed back now, it no longer adds to their peak.
  if (payload_bytes >= kReleaseAfterPayloadBytes) platform::release_free_memory();
  return groups;
}

// The refusal of a batch whose traces hold more than kMaxOtlpBatchSteps
// steps together.
std::optional<Response> refuse_otlp_batch(const std::vector<Trace>& traces, bool protobuf) {
  std::uint64_t total_steps = 0;
  for (const Trace& t : traces) {
    const std::uint64_t n = t.steps.size();
    total_steps = n > std::numeric_limits<std::uint64_t>::max() - total_steps
                      ? std::numeric_limits<std::uint64_t>::max()
                      : total_steps + n;
  }
  if (total_steps <= kMaxOtlpBatchSteps) return std::nullopt;
  return otlp_error_response(413, kGrpcResourceExhausted,
                             "normalized batch has " + std::to_string(total_steps) +
                                 " steps; maximum is " + std::to_string(kMaxOtlpBatchSteps),
                             protobuf);
}

// The receipt of a request's redacted traces, received now.
OtlpSpoolReceipt make_otlp_receipt(OtlpRequestTraces traces, std::string payload_sha256,
                                   bool protobuf, bool gzip) {
  OtlpSpoolReceipt receipt;
  receipt.source_payload_sha256 = std::move(payload_sha256);
  receipt.traces = std::move(traces.traces);
  receipt.span_parts = std::move(traces.span_parts);
  receipt.received_at = text::format_rfc3339_utc(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(platform::system_clock().utc_now()));
  receipt.transport = protobuf ? "otlp_http_protobuf" : "otlp_http_json";
  receipt.content_encoding = gzip ? "gzip" : "identity";
  return receipt;
}

// The refusal of a request whose receipt could not be written (its job
// failed, or the write did); none when it was written.
std::optional<Response> refuse_unspooled(const AppState& state,
                                         const BlockingOutcome<Result<std::string>>& spooled,
                                         bool protobuf) {
  if (spooled.value && *spooled.value) return std::nullopt;
  if (!spooled.value || spooled.value->error().kind() != ErrorKind::IoError) {
    const std::string why = spooled.value ? spooled.value->error().chained() : spooled.failure;
    report_otlp_line(state, "OTLP spool worker failed: " + why);
  } else {
    report_otlp_line(state, "OTLP spool write failed: " + spooled.value->error().chained());
  }
  return otlp_error_response(503, kGrpcUnavailable, kSpoolUnavailable, protobuf);
}

}  // namespace

std::optional<Response> refuse_otlp_head(const Request& head) {
  return refuse_otlp_request(head, classify_otlp_content_type(head.headers),
                             classify_otlp_content_encoding(head.headers));
}

asio::awaitable<Response> otlp_traces_handler(RouteContext ctx) {
  const AppState& state = ctx.state;
  const OtlpContentType type = classify_otlp_content_type(ctx.request.headers);
  const OtlpContentEncoding encoding = classify_otlp_content_encoding(ctx.request.headers);
  const bool protobuf = type == OtlpContentType::Protobuf;
  if (auto refused = refuse_otlp_request(ctx.request, type, encoding))
    co_return std::move(*refused);

  // The digest is of the body as received; a gzip body is decoded beside
  // it, and both go as soon as the payload is read.
  OtlpPayload payload;
  payload.body = std::move(ctx.request.body);
  payload.gzip = encoding == OtlpContentEncoding::Gzip;
  std::string payload_sha256 = sha256_hex(payload.body);
  std::optional<Response> undecoded = co_await decode_otlp_payload(state, payload, protobuf);
  if (undecoded) co_return std::move(*undecoded);
  auto groups = read_otlp_groups(state, payload, protobuf);
  if (!groups) co_return std::move(groups.error());
  const OtlpRejectedSpans rejected = reject_unaddressable_traces(*groups);
  if (groups->empty()) {
    co_return otlp_success_response(protobuf, rejected.message(std::nullopt), rejected.spans);
  }

  // Each trace of the request alone, redacted, with its redacted parts.
  OtlpRequestTraces traces = prepare_otlp_request(std::move(*groups), payload_sha256);
  if (auto refused = refuse_otlp_batch(traces.traces, protobuf)) co_return std::move(*refused);
  OtlpSpoolReceipt receipt =
      make_otlp_receipt(std::move(traces), std::move(payload_sha256), protobuf, payload.gzip);
  // Of each trace's metadata, only what the reply tells: a request's own
  // trace's now, a merged trace's once stored.
  std::vector<OtlpIngestNote> replied;
  replied.reserve(receipt.traces.size());
  for (const Trace& t : receipt.traces) replied.push_back(otlp_ingest_note(t.metadata));
  // The receipt keeps what its file holds, the span parts; the traces go to
  // the store writes, made while the receipt is written.
  std::vector<Trace> request_traces = std::move(receipt.traces);
  receipt.traces.clear();
  auto outcomes = std::make_shared<MergeOutcomes>();
  // A named local: g++ 12 destroys a temporary inside co_await twice.
  const OtlpWritesMaker make_writes{&request_traces, &receipt, outcomes};
  OtlpSpoolAndStore done = co_await spool_then_store(state, make_writes);
  receipt = OtlpSpoolReceipt();
  if (auto refused = refuse_unspooled(state, done.spooled, protobuf)) co_return std::move(*refused);
  if (!done.stored) {
    report_otlp_line(state,
                     "OTLP store writes could not be made after spooling: " + done.writes_failure);
    co_return otlp_error_response(503, kGrpcUnavailable,
                                  "OTLP batch was durably spooled but local ingestion failed",
                                  protobuf);
  }
  // One unit with the receipt's name: the traces and the marker that
  // start-up recovery reads, committed with the requests beside it.
  const Result<void> saved = co_await async_wait((*done.stored)());
  if (!saved) {
    report_otlp_line(state,
                     "OTLP trace store commit failed after spooling: " + saved.error().chained());
    co_return otlp_error_response(503, kGrpcUnavailable,
                                  "OTLP batch was durably spooled but local ingestion failed",
                                  protobuf);
  }
  for (std::size_t i = 0; i < replied.size(); ++i) {
    if (outcomes->metadata[i]) replied[i] = otlp_ingest_note(*outcomes->metadata[i]);
  }
  const std::optional<std::string> message = rejected.message(degraded_ingest_message(replied));
  co_return otlp_success_response(protobuf, message, rejected.spans);
}

}  // namespace kf::server

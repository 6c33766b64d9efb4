// The durable spool of the OTLP receiver: before a batch is stored, its
// redacted span parts are written as one receipt file, "otlp-{uuid}.json",
// into the spool directory and flushed to disk with the directory entries
// that publish it. A receipt holds each trace's parts as the store keeps
// them, and its traces are those parts assembled (stored_otlp_trace), so
// they are not written a second time; receipts of the first form
// ("kestrelfin-otlp-spool/v1") hold the traces themselves, and are read too. Receipts are never
// removed or rewritten: at start-up the service reads back those whose spans the store does not
// hold yet (server/otlp/trace_merge.h); rotating the spool is the operator's. Thread-safety: the
// functions block and may run on any number of threads at once in one directory: each write names
// its files after a fresh random UUID and creates its temporary file exclusively.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json/json_writer.h"
#include "core/model/trace.h"
#include "ingest/otlp_span_part.h"
#include "platform/error.h"
#include "store/trace_store.h"

namespace kf::server {

// The form written: the span parts alone.
inline constexpr std::string_view kOtlpSpoolSchema = "kestrelfin-otlp-spool/v2";
// The first form: the traces, then (once parts were kept) the span parts.
inline constexpr std::string_view kOtlpSpoolSchemaV1 = "kestrelfin-otlp-spool/v1";

// The redacted span parts of one trace of a batch, each its span id and its
// compact JSON text (the text alone is written), in batch order (one per
// span id).
struct OtlpReceiptSpans {
  std::string trace_id;
  std::vector<SpanPartText> parts;
};

// One accepted non-empty batch, written as compact JSON in field order:
// "traces" only in the first form, "span_parts" in both.
struct OtlpSpoolReceipt {
  std::string schema_version = std::string(kOtlpSpoolSchema);
  std::string received_at;       // RFC 3339, "+00:00"
  std::string transport;         // "otlp_http_json" or "otlp_http_protobuf"
  std::string content_encoding;  // "identity" or "gzip"
  std::string privacy = "local-redacted";
  std::string source_payload_sha256;  // of the body as received on the wire
  // Redacted, in batch order: the request's own (never written in the
  // current form), or those a first-form receipt holds.
  std::vector<Trace> traces;
  // What the store merges with the parts of later batches, in the order of
  // `traces`; first-form receipts written before parts were kept have none.
  std::vector<OtlpReceiptSpans> span_parts;
};

// The receipt's compact JSON (no white space, no final line feed).
std::string write_otlp_spool_receipt_json(const OtlpSpoolReceipt& receipt);
// The same text written to `out` (with its sink, in pieces).
void write_otlp_spool_receipt_json(const OtlpSpoolReceipt& receipt, json::Out out);

// Reads a receipt's text back, of either form (unknown members are
// skipped; in the first form "span_parts" may be absent). A receipt of the
// current form comes back with its traces assembled from its parts
// (stored_otlp_trace), as the receiver assembled them.
// Fails with the reader's error, or "schema_version \"{}\" is not" the two
// forms, over "unreadable OTLP spool receipt".
Result<OtlpSpoolReceipt> read_otlp_spool_receipt_json(std::string_view text);

// Whether `name` is that of a published receipt: "otlp-", then ".json".
bool is_otlp_receipt_name(std::string_view name);

// Writes `receipt_bytes` as a new receipt in `spool_dir` (a relative one is
// resolved against the current directory at each call): checks the path and
// its ancestors (check_otlp_spool_path) before and after creating the
// missing directories, writes the receipt into a file made without a name,
// flushes it and links it under "otlp-{uuid}.json"; where the file system
// makes no such file or the system cannot name one, into ".otlp-{uuid}.tmp",
// created exclusively without following links (such creates and their
// renames made one at a time in the process), flushed, closed and renamed to
// "otlp-{uuid}.json". Then flushes the spool directory and the parent of
// every directory it created. Returns the receipt's path. On
// failure no file of this write is left (a receipt whose directory flush
// failed is removed again); created directories stay.
Result<std::string> write_otlp_spool_receipt(const std::string& spool_dir,
                                             std::string_view receipt_bytes);

class OtlpSpoolFiles;

// Told the receipt's path once the receipt is on disk under its name, before
// the directory flushes that keep the name through a power failure.
using OtlpSpoolPublished = std::function<void(const std::string& receipt_path)>;
// The same for the JSON of `receipt`, written to the file as it is made;
// with `files`, the file is one made ahead when one is ready. With
// `published`, the caller may go on with what needs the receipt named while
// the flushes run; a receipt whose flush then fails, or whose `published`
// throws, is still removed, and the write fails.
Result<std::string> write_otlp_spool_receipt(const std::string& spool_dir,
                                             const OtlpSpoolReceipt& receipt,
                                             OtlpSpoolFiles* files = nullptr,
                                             const OtlpSpoolPublished& published = {});

// Files without a name made ahead in the spool directory on a thread of its
// own, so that a write does not wait while the file system finds a free
// inode (long on a file system with many recently deleted files). A write
// takes one and names it as it names a file it makes itself, and makes its
// own when none is ready. Where no unnamed file can be made, none is.
// Thread-safety: take() may be called from any thread at once.
class OtlpSpoolFiles {
 public:
  OtlpSpoolFiles();
  // Stops the thread and lets go of the files not taken.
  ~OtlpSpoolFiles();
  OtlpSpoolFiles(const OtlpSpoolFiles&) = delete;
  OtlpSpoolFiles& operator=(const OtlpSpoolFiles&) = delete;

  // A file made ahead in `dir` (absolute, as a write resolves it), open for
  // writing, or -1 when none is ready. Files made for another directory are
  // let go, and from now on they are made in `dir`.
  int take(const std::string& dir);
  // How many are ready for `dir`.
  std::size_t ready(const std::string& dir) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::thread thread_;
};

// Whether `spool_dir` can take a receipt now, without making anything that
// stays: the path checks of a write, then a probe file
// ".otlp-probe-{uuid}.tmp" created exclusively in the directory (or, while
// it is missing, in the nearest ancestor a write would create it in), one
// byte written to it, and removed. Fails with the write's messages ("OTLP
// spool path is not a directory", the path checks' ones), or "cannot create
// a file in OTLP spool directory {directory}" over the system's reason.
Status probe_otlp_spool(const std::string& spool_dir);

// Checks the absolute `path` and each of its ancestors, root-most first,
// without following links: a missing entry or a directory is fine; a
// symbolic link fails with "OTLP spool path contains a symlink or reparse
// point: {}", a non-directory ancestor with "OTLP spool path contains a
// non-directory component: {}" (the path itself may be a file: the write
// then fails later), and an entry that cannot be read with "cannot inspect
// OTLP spool path {}" over the reason.
Status check_otlp_spool_path(const std::string& path);

}  // namespace kf::server

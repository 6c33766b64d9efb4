#include "server/otlp/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "server/otlp/trace_merge.h"

namespace kf::server {
namespace {

// A failure of the write itself (its chain names the step), of the kind
// ErrorKind::IoError; a failure to draw the file name's random bytes keeps
// its own kind.
std::unexpected<Error> spool_write_failure(Error error) {
  error.set_kind(ErrorKind::IoError);
  return std::unexpected(std::move(error));
}

// `context` over the system's reason text for `err`.
Error spool_os_error(std::string context, int err) {
  return Error::with_cause(std::move(context), Error(platform::os_error_text(err)));
}

bool has_dot_dot_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Held while a receipt's file is created under its name, and while such a
// file is renamed. The system changes the entries of one directory one at a
// time under that directory's lock, and a writer that finds it taken spins
// on the processor while its holder looks for a free inode (which, on a file
// system with many recently deleted files, takes long); waiting here instead
// leaves the processor to the rest of the request's work. One lock serves
// every spool directory: a server writes to one.
std::mutex& spool_entry_lock() {
  static std::mutex lock;
  return lock;
}

// The directory part of `path` (without a trailing slash; "/" for the root).
std::string spool_parent_dir(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The JSON string of the resource agent name that every one of `parts`
// gives, when there are two or more; empty otherwise.
std::string_view shared_resource_name(const std::vector<SpanPartText>& parts) {
  if (parts.size() < 2) return {};
  std::string_view shared;
  for (const SpanPartText& part : parts) {
    if (part.resource_name_bytes <= kResourceNameMember.size()) return {};
    const std::string_view name =
        std::string_view(part.data).substr(part.resource_name_at + kResourceNameMember.size(),
                                           part.resource_name_bytes - kResourceNameMember.size());
    if (shared.empty()) {
      shared = name;
    } else if (name != shared) {
      return {};
    }
  }
  return shared;
}

}  // namespace

std::string write_otlp_spool_receipt_json(const OtlpSpoolReceipt& receipt) {
  std::string out;
  write_otlp_spool_receipt_json(receipt, json::Out{out});
  return out;
}

void write_otlp_spool_receipt_json(const OtlpSpoolReceipt& receipt, json::Out out) {
  json::ObjectWriter w(out);
  json::write_json_string_field(w, "schema_version", receipt.schema_version);
  json::write_json_string_field(w, "received_at", receipt.received_at);
  json::write_json_string_field(w, "transport", receipt.transport);
  json::write_json_string_field(w, "content_encoding", receipt.content_encoding);
  json::write_json_string_field(w, "privacy", receipt.privacy);
  json::write_json_string_field(w, "source_payload_sha256", receipt.source_payload_sha256);
  const bool v1 = receipt.schema_version == kOtlpSpoolSchemaV1;
  if (v1) {
    json::write_array(w.key("traces"), receipt.traces,
                      [](json::Out o, const Trace& t) { json::write_record(o, t); });
  }
  json::write_array(
      w.key("span_parts"), receipt.span_parts, [v1](json::Out o, const OtlpReceiptSpans& spans) {
        json::ObjectWriter group(o);
        json::write_json_string_field(group, "trace_id", spans.trace_id);
        // A resource agent name that every part gives is written once, for
        // the group, and left out of its parts.
        // (The first form, which tests still write, keeps them in each part.)
        const std::string_view shared =
            v1 ? std::string_view() : shared_resource_name(spans.parts);
        if (!shared.empty()) group.key("resource_agent_name").buf.append(shared);
        // Each part is compact JSON already.
        json::write_array(group.key("parts"), spans.parts,
                          [&shared](json::Out p, const SpanPartText& part) {
                            if (shared.empty()) {
                              p.buf.append(part.data);
                              return;
                            }
                            const std::string_view data = part.data;
                            p.buf.append(data.substr(0, part.resource_name_at));
                            p.buf.append(
                                data.substr(part.resource_name_at + part.resource_name_bytes));
                          });
        group.end();
      });
  w.end();
}

namespace {

// What a receipt is read back into: its span parts as records.
struct ReceiptSpanGroup {
  std::string trace_id;
  // The name every part gives, written once for them.
  std::optional<std::string> resource_agent_name;
  std::vector<SpanPart> parts;
};

struct ReceiptRead {
  std::string schema_version;
  std::string received_at;
  std::string transport;
  std::string content_encoding;
  std::string privacy;
  std::string source_payload_sha256;
  // Present or not: which the form requires is checked after the read.
  std::optional<std::vector<Trace>> traces;
  std::optional<std::vector<ReceiptSpanGroup>> span_parts;
};

}  // namespace
}  // namespace kf::server

namespace kf::json {
KF_JSON_RECORD(server::ReceiptSpanGroup, KF_REQUIRED(trace_id),
               KF_OPTIONAL(resource_agent_name, Omit::WhenAbsent), KF_REQUIRED(parts));
KF_JSON_RECORD_NAMED(server::ReceiptRead, "OtlpSpoolReceipt", KF_REQUIRED(schema_version),
                     KF_DEFAULTED(received_at), KF_DEFAULTED(transport),
                     KF_DEFAULTED(content_encoding), KF_DEFAULTED(privacy),
                     KF_DEFAULTED(source_payload_sha256), KF_OPTIONAL(traces, Omit::WhenAbsent),
                     KF_OPTIONAL(span_parts, Omit::WhenAbsent));
}  // namespace kf::json

namespace kf::server {

Result<OtlpSpoolReceipt> read_otlp_spool_receipt_json(std::string_view text) {
  json::Reader r(text);
  ReceiptRead read;
  Status s = json::Codec<ReceiptRead>::read(r, read);
  if (s) s = r.end_of_text();
  // Each form requires its own member: the traces in the first, the span
  // parts in the current one.
  if (s && read.schema_version != kOtlpSpoolSchema && read.schema_version != kOtlpSpoolSchemaV1) {
    s = fail("schema_version \"" + read.schema_version + "\" is not \"" +
             std::string(kOtlpSpoolSchema) + "\" or \"" + std::string(kOtlpSpoolSchemaV1) + "\"");
  }
  const bool v1 = read.schema_version == kOtlpSpoolSchemaV1;
  if (s && v1 && !read.traces) s = fail("missing field `traces`");
  if (s && !v1 && !read.span_parts) s = fail("missing field `span_parts`");
  if (!s) return fail(Error::with_cause("unreadable OTLP spool receipt", std::move(s.error())));
  OtlpSpoolReceipt receipt;
  receipt.schema_version = std::move(read.schema_version);
  receipt.received_at = std::move(read.received_at);
  receipt.transport = std::move(read.transport);
  receipt.content_encoding = std::move(read.content_encoding);
  receipt.privacy = std::move(read.privacy);
  receipt.source_payload_sha256 = std::move(read.source_payload_sha256);
  if (v1) receipt.traces = std::move(*read.traces);
  if (!read.span_parts) return receipt;
  for (ReceiptSpanGroup& group : *read.span_parts) {
    if (group.resource_agent_name) {
      for (SpanPart& part : group.parts) {
        if (!part.resource_agent_name) part.resource_agent_name = group.resource_agent_name;
      }
    }
    OtlpReceiptSpans spans{group.trace_id, {}};
    spans.parts.reserve(group.parts.size());
    for (const SpanPart& part : group.parts) spans.parts.push_back(span_part_text(part));
    // The current form's traces are its parts assembled, as the receiver
    // assembled them.
    if (!v1) {
      receipt.traces.push_back(stored_otlp_trace(std::move(group.trace_id), std::move(group.parts),
                                                 receipt.source_payload_sha256));
    }
    receipt.span_parts.push_back(std::move(spans));
  }
  return receipt;
}

bool is_otlp_receipt_name(std::string_view name) {
  return name.size() > 10 && name.starts_with("otlp-") && name.ends_with(".json");
}

Status check_otlp_spool_path(const std::string& path) {
  // Each prefix that ends just before a slash names one ancestor; the path
  // itself comes last.
  std::vector<std::string> entries;
  if (path.starts_with('/')) entries.emplace_back("/");
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/' && path[i - 1] != '/') entries.push_back(path.substr(0, i));
  }
  std::string self = path;
  while (self.size() > 1 && self.back() == '/') self.pop_back();
  if (entries.empty() || entries.back() != self) entries.push_back(self);

  for (const std::string& entry : entries) {
    auto kind = platform::lstat_kind(entry);
    if (!kind) {
      return fail(
          Error::with_cause("cannot inspect OTLP spool path " + entry, std::move(kind.error())));
    }
    switch (*kind) {
      case platform::FileKind::missing:
      case platform::FileKind::directory:
        break;
      case platform::FileKind::symlink:
        return fail("OTLP spool path contains a symlink or reparse point: " + entry);
      case platform::FileKind::regular:
      case platform::FileKind::other:
        if (entry != self) {
          return fail("OTLP spool path contains a non-directory component: " + entry);
        }
        break;
    }
  }
  return {};
}

namespace {
// Creates a new receipt file in `spool_dir` whose bytes `write_body` writes
// to the open descriptor; the rest as write_otlp_spool_receipt says.
Result<std::string> write_spool_file(const std::string& spool_dir,
                                     const std::function<Status(int fd)>& write_body,
                                     OtlpSpoolFiles* files = nullptr,
                                     const OtlpSpoolPublished& published = {});
}  // namespace

Result<std::string> write_otlp_spool_receipt(const std::string& spool_dir,
                                             std::string_view receipt_bytes) {
  return write_spool_file(
      spool_dir, [receipt_bytes](int fd) { return platform::write_all(fd, receipt_bytes); });
}

Result<std::string> write_otlp_spool_receipt(const std::string& spool_dir,
                                             const OtlpSpoolReceipt& receipt,
                                             OtlpSpoolFiles* files,
                                             const OtlpSpoolPublished& published) {
  return write_spool_file(spool_dir, [&receipt](int fd) {
    // Streamed in pieces of about kFlushBytes: a large batch's receipt is
    // never held whole.
    Status written;
    std::string buf;
    const json::TextSink sink = [&](std::string_view text) {
      if (written) written = platform::write_all(fd, text);
    };
    write_otlp_spool_receipt_json(receipt, json::Out{buf, false, 0, &sink});
    sink(buf);
    return written;
  }, files, published);
}

// How many files the thread keeps ready.
constexpr std::size_t kSpoolFilesAhead = 16;

struct OtlpSpoolFiles::State {
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::string dir;          // where the files are made; empty: nowhere yet
  std::vector<int> ready;   // made in `dir`, not taken
  bool wanted = false;      // a take since the last failure to make one
  bool stopping = false;

  void let_go_of_ready() {
    for (const int fd : ready) ::close(fd);
    ready.clear();
  }

  void run() {
    std::unique_lock hold(mutex);
    for (;;) {
      wake.wait(hold, [this] {
        return stopping || (wanted && !dir.empty() && ready.size() < kSpoolFilesAhead);
      });
      if (stopping) break;
      const std::string made_in = dir;
      hold.unlock();
      const int fd = platform::file_sync_calls().open_unnamed(made_in, 0666);
      hold.lock();
      if (fd < 0) {
        // Tried again at the next take.
        wanted = false;
      } else if (stopping || made_in != dir) {
        ::close(fd);
      } else {
        ready.push_back(fd);
      }
    }
    let_go_of_ready();
  }
};

OtlpSpoolFiles::OtlpSpoolFiles() : state_(std::make_unique<State>()) {
  state_->ready.reserve(kSpoolFilesAhead);
  thread_ = std::thread([state = state_.get()] {
    try {
      state->run();
    } catch (...) {
      // No more files are made ahead; writes make their own.
      const std::lock_guard hold(state->mutex);
      state->let_go_of_ready();
    }
  });
}

OtlpSpoolFiles::~OtlpSpoolFiles() {
  {
    const std::lock_guard hold(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  thread_.join();
}

int OtlpSpoolFiles::take(const std::string& dir) {
  int fd = -1;
  {
    const std::lock_guard hold(state_->mutex);
    if (dir != state_->dir) {
      state_->let_go_of_ready();
      state_->dir = dir;
    }
    state_->wanted = true;
    if (!state_->ready.empty()) {
      fd = state_->ready.back();
      state_->ready.pop_back();
    }
  }
  state_->wake.notify_one();
  return fd;
}

std::size_t OtlpSpoolFiles::ready(const std::string& dir) const {
  const std::lock_guard hold(state_->mutex);
  return dir == state_->dir ? state_->ready.size() : 0;
}

namespace {

// The spool directory as an absolute path without a trailing slash; the
// write's error for an empty one, one with "..", or a current directory
// that cannot be read.
Result<std::string> absolute_spool_dir(const std::string& spool_dir) {
  if (spool_dir.empty()) return fail("OTLP spool directory cannot be empty");
  if (has_dot_dot_component(spool_dir)) return fail("OTLP spool directory must not contain '..'");
  std::string dir = spool_dir;
  if (!dir.starts_with('/')) {
    auto cwd = platform::current_dir();
    if (!cwd) {
      return fail(Error::with_cause("cannot resolve current directory for OTLP spool",
                                    std::move(cwd.error())));
    }
    dir = *cwd + "/" + dir;
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Set once a file of the write's own could not be named for want of /proc:
// no later write makes one in vain.
std::atomic<bool> g_unnamed_files_unnamable{false};

// Writes the receipt into a file made without a name in `dir` (O_TMPFILE),
// one made ahead by `files` when one is ready, flushes it and links it under
// `receipt_path`: the receipt appears whole, and the directory changes once,
// where a temporary name and its rename changed it twice (and its flush then
// wrote both entries' blocks), and finding the file an inode takes no lock of
// the directory. None when the file system makes no such file, or the system
// cannot name one (without /proc): the caller writes the receipt under its
// temporary name instead.
std::optional<Status> publish_unnamed_spool_file(const std::string& dir,
                                                 const std::string& receipt_path,
                                                 const std::function<Status(int fd)>& write_body,
                                                 OtlpSpoolFiles* files) {
  if (g_unnamed_files_unnamable.load(std::memory_order_relaxed)) return std::nullopt;
  platform::FileSyncCalls& calls = platform::file_sync_calls();
  const int ahead = files != nullptr ? files->take(dir) : -1;
  const int fd = ahead >= 0 ? ahead : calls.open_unnamed(dir, 0666);
  if (fd < 0) return std::nullopt;
  platform::FdGuard guard(fd);
  if (auto st = write_body(fd); !st) {
    return fail(Error::with_cause("cannot write OTLP spool receipt", std::move(st.error())));
  }
  if (calls.fsync(fd) != 0) return fail(spool_os_error("cannot fsync OTLP spool receipt", errno));
  if (calls.link_unnamed(fd, receipt_path) != 0) {
    const int link_errno = errno;
    static_cast<void>(guard.close_now());
    // A file made ahead may stand where the directory no longer is: the
    // write makes its own.
    if (ahead >= 0) return publish_unnamed_spool_file(dir, receipt_path, write_body, nullptr);
    if (link_errno == ENOENT) {
      // No /proc, or the directory went away since the file was made.
      if (::access("/proc/self/fd", F_OK) != 0) {
        g_unnamed_files_unnamable.store(true, std::memory_order_relaxed);
      }
      return std::nullopt;
    }
    return fail(spool_os_error("cannot atomically publish OTLP spool receipt", link_errno));
  }
  if (guard.close_now() != 0) {
    const int close_errno = errno;
    ::unlink(receipt_path.c_str());
    return fail(spool_os_error("cannot write OTLP spool receipt", close_errno));
  }
  return Status{};
}

// Writes the receipt into the temporary file `temp_path`, created
// exclusively under its name, flushes it and renames it to `receipt_path`;
// on a failure the temporary file is removed. The process creates and
// renames such files one at a time: concurrent creates in one directory
// spin on its lock while its holder looks for a free inode.
Status publish_named_spool_file(const std::string& receipt_path, const std::string& temp_path,
                                const std::function<Status(int fd)>& write_body) {
  platform::FileSyncCalls& calls = platform::file_sync_calls();
  int fd = -1;
  {
    const std::lock_guard hold(spool_entry_lock());
    fd = calls.open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (fd < 0) return fail(spool_os_error("cannot create spool file " + temp_path, errno));
  platform::FdGuard guard(fd);
  auto abandon = [&temp_path](Error error) -> Status {
    ::unlink(temp_path.c_str());
    return fail(std::move(error));
  };
  if (auto st = write_body(fd); !st) {
    return abandon(Error::with_cause("cannot write OTLP spool receipt", std::move(st.error())));
  }
  if (calls.fsync(fd) != 0)
    return abandon(spool_os_error("cannot fsync OTLP spool receipt", errno));
  if (guard.close_now() != 0) {
    return abandon(spool_os_error("cannot write OTLP spool receipt", errno));
  }
  int renamed = 0;
  int rename_errno = 0;
  {
    const std::lock_guard hold(spool_entry_lock());
    renamed = ::rename(temp_path.c_str(), receipt_path.c_str());
    rename_errno = errno;
  }
  if (renamed != 0) {
    return abandon(spool_os_error("cannot atomically publish OTLP spool receipt", rename_errno));
  }
  return {};
}

// Publishes the receipt under `receipt_path`: through an unnamed file where
// one can be made and named, else through `temp_path`.
Status publish_spool_file(const std::string& dir, const std::string& receipt_path,
                          const std::string& temp_path,
                          const std::function<Status(int fd)>& write_body,
                          OtlpSpoolFiles* files) {
  if (auto published = publish_unnamed_spool_file(dir, receipt_path, write_body, files)) {
    return std::move(*published);
  }
  return publish_named_spool_file(receipt_path, temp_path, write_body);
}

Result<std::string> write_spool_file(const std::string& spool_dir,
                                     const std::function<Status(int fd)>& write_body,
                                     OtlpSpoolFiles* files, const OtlpSpoolPublished& published) {
  auto absolute = absolute_spool_dir(spool_dir);
  if (!absolute) return spool_write_failure(std::move(absolute.error()));
  const std::string& dir = *absolute;

  if (auto st = check_otlp_spool_path(dir); !st) return spool_write_failure(std::move(st.error()));
  std::vector<std::string> created;
  if (auto st = platform::create_dirs(dir, &created); !st) {
    return spool_write_failure(
        Error::with_cause("cannot create OTLP spool directory " + dir, std::move(st.error())));
  }
  if (auto st = check_otlp_spool_path(dir); !st) return spool_write_failure(std::move(st.error()));
  auto kind = platform::lstat_kind(dir);
  if (!kind || *kind != platform::FileKind::directory) {
    return spool_write_failure(Error("OTLP spool path is not a directory"));
  }

  auto uuid = platform::uuid_v4();
  if (!uuid) {
    return fail(Error::with_cause("cannot draw random bytes for the spool file name",
                                  std::move(uuid.error())));
  }
  const std::string receipt_path = dir + "/otlp-" + *uuid + ".json";
  const std::string temp_path = dir + "/.otlp-" + *uuid + ".tmp";

  if (auto st = publish_spool_file(dir, receipt_path, temp_path, write_body, files); !st) {
    return spool_write_failure(std::move(st.error()));
  }
  if (published) {
    try {
      published(receipt_path);
    } catch (...) {
      // Told of no receipt: none is left.
      ::unlink(receipt_path.c_str());
      return spool_write_failure(Error("cannot hand on the published OTLP spool receipt"));
    }
  }

  // The receipt's name and the created directories reach the disk only with
  // their directories; until then a power failure may take the receipt away.
  // Each write flushes the spool directory itself: the system lets the
  // flushes of writers that come together share the disk's, and a writer
  // that waited here for another's flush to end before starting its own
  // would wait for two.
  auto unpublish = [&receipt_path](Error error) {
    ::unlink(receipt_path.c_str());
    return spool_write_failure(
        Error::with_cause("cannot fsync OTLP spool directory", std::move(error)));
  };
  if (auto st = platform::sync_dir(dir, platform::FinalLink::refuse); !st) {
    return unpublish(std::move(st.error()));
  }
  for (const std::string& made : created) {
    const std::string parent = spool_parent_dir(made);
    if (parent == dir) continue;
    if (auto st = platform::sync_dir(parent, platform::FinalLink::refuse); !st) {
      return unpublish(std::move(st.error()));
    }
  }
  return receipt_path;
}

}  // namespace

Status probe_otlp_spool(const std::string& spool_dir) {
  auto absolute = absolute_spool_dir(spool_dir);
  if (!absolute) return fail(std::move(absolute.error()));
  if (auto st = check_otlp_spool_path(*absolute); !st) return st;
  // The directory, or the nearest ancestor a write would create it in (the
  // path check has found each one a directory or missing).
  std::string dir = *absolute;
  for (;;) {
    auto kind = platform::lstat_kind(dir);
    if (!kind)
      return fail(
          Error::with_cause("cannot inspect OTLP spool path " + dir, std::move(kind.error())));
    if (*kind == platform::FileKind::directory) break;
    if (*kind != platform::FileKind::missing) return fail("OTLP spool path is not a directory");
    dir = spool_parent_dir(dir);
  }
  auto uuid = platform::uuid_v4();
  if (!uuid) return fail(Error::with_cause("cannot draw random bytes", std::move(uuid.error())));
  const std::string probe_path = (dir == "/" ? "" : dir) + "/.otlp-probe-" + *uuid + ".tmp";
  const int fd =
      ::open(probe_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Named by its directory: the probe's own name is drawn anew at each try.
  if (fd < 0) {
    return fail(spool_os_error("cannot create a file in OTLP spool directory " + dir, errno));
  }
  platform::FdGuard guard(fd);
  // One byte, so that a file system with no room left says so now.
  Status written = platform::write_all(fd, "\n");
  if (guard.close_now() != 0 && written)
    written = fail(spool_os_error("cannot close OTLP spool probe", errno));
  ::unlink(probe_path.c_str());
  if (!written) {
    return fail(Error::with_cause("cannot write OTLP spool probe", std::move(written.error())));
  }
  return {};
}

}  // namespace kf::server

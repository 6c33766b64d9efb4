#include "pipeline/output.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>

#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "ingest/native_reader.h"
#include "platform/files.h"

// The parts of a native trace copy; named, as NativeTraceCopy holds them.
namespace kf::native_copy {

// What reading the steps of a native trace's text found.
struct StepsRead {
  std::size_t count = 0;
  std::uint64_t tokens = 0;
  std::vector<std::uint32_t> ids;
  bool ok = true;
};

// The list of steps of a native trace where its text holds it: passed over
// (checked as JSON only) when the rest of the trace is read, and read one
// step at a time when the trace is written.
struct StepsText {
  // Before the trace is read, its whole text; after, the list's.
  std::string_view list;
  // Where reading the list counts its steps.
  StepsRead* read = nullptr;
};

// A trace with its steps left in the text: its fields are those of Trace.
struct TraceHead {
  std::string trace_id;
  std::string agent_name;
  std::string framework;
  StepsText steps;
  std::uint32_t total_tokens = 0;
  double task_value_score = 1.0;
  TraceMetadata metadata;
};

// Reads the steps of the list into one step after another, handing each to
// `each`, and counts them into *steps.read. The reader starts at the nesting
// level at which reading the whole trace meets the list, so the same limit
// holds.
template <class Each>
void read_steps(const StepsText& steps, Each&& each) {
  StepsRead& read = *steps.read;
  read = StepsRead{};
  json::Reader r(steps.list, json::kMaxDepth - 1);
  TraceStep step;
  const Status listed = json::read_seq(r, "a sequence", [&]() -> Status {
    step = TraceStep{};
    if (auto s = json::Codec<TraceStep>::read(r, step); !s) return s;
    ++read.count;
    read.tokens += step.tokens;
    read.ids.push_back(step.id);
    each(step);
    return {};
  });
  read.ok = listed && r.end_of_text();
}

// Whether parse_native_trace takes a trace of these steps.
bool passes_native_checks(const StepsRead& read) {
  return read.ok && read.count != 0 && first_bad_step_id(read.ids) == read.ids.size();
}

}  // namespace kf::native_copy

namespace kf::json {

using native_copy::StepsText;
using native_copy::TraceHead;

template <>
struct Codec<StepsText> {
  static Status read(Reader& r, StepsText& steps) {
    const auto c = r.skip_ws();
    if (!c || *c != '[') return fail(r.peek_error("expected a list of steps"));
    const std::size_t begin = r.index();
    if (auto s = r.skip_value(); !s) return s;
    steps.list = steps.list.substr(begin, r.index() - begin);
    return {};
  }
  // The layout of write_array, as Codec<std::vector<TraceStep>> writes.
  static void write(Out o, const StepsText& steps) {
    o.buf.push_back('[');
    std::size_t done = 0;
    native_copy::read_steps(steps, [&](const TraceStep& step) {
      if (done != 0) o.buf.push_back(',');
      if (o.sink != nullptr && o.buf.size() >= kFlushBytes) {
        (*o.sink)(o.buf);
        o.buf.clear();
      }
      ++done;
      if (o.pretty) append_newline_indent(o.buf, o.level + 1);
      Codec<TraceStep>::write(o.nested(), step);
    });
    if (done != 0 && o.pretty) append_newline_indent(o.buf, o.level);
    o.buf.push_back(']');
  }
};

KF_JSON_RECORD_NAMED(TraceHead, "Trace", KF_REQUIRED(trace_id), KF_REQUIRED(agent_name),
                     KF_REQUIRED(framework), KF_REQUIRED(steps), KF_DEFAULTED(total_tokens),
                     KF_DEFAULTED(task_value_score), KF_DEFAULTED(metadata));

}  // namespace kf::json

namespace kf {
namespace {

using native_copy::passes_native_checks;
using native_copy::read_steps;
using native_copy::StepsRead;
using native_copy::TraceHead;

// The head's fields are the trace's, in the same order with the same rules
// and, but for the steps, of the same types.
template <std::size_t... I>
constexpr bool head_mirrors_trace(std::index_sequence<I...>) {
  const auto same = [](const auto& a, const auto& b) {
    using A = typename std::decay_t<decltype(a)>::member_type;
    using B = typename std::decay_t<decltype(b)>::member_type;
    return a.key == b.key && a.presence == b.presence && a.omit == b.omit &&
           (std::is_same_v<A, B> || a.key == "steps");
  };
  return (same(std::get<I>(json::RecordTraits<Trace>::fields),
               std::get<I>(json::RecordTraits<TraceHead>::fields)) &&
          ...);
}
static_assert(json::field_count<Trace>() == json::field_count<TraceHead>() &&
              head_mirrors_trace(std::make_index_sequence<json::field_count<Trace>()>{}));

// Writes the pretty text `write` produces to `path` through the atomic write,
// in pieces as it is produced, each piece also into `digest` when one is
// given; `check`, run once the text is written, can still abandon the write.
Status write_pretty_file(const std::string& path, Sha256Stream* digest,
                         const std::function<void(json::Out)>& write,
                         const std::function<Status()>& check) {
  return platform::write_file_atomic_streamed(path, [&](int fd) {
    Status written;
    std::string buf;
    const json::TextSink sink = [&](std::string_view text) {
      if (!written) return;
      if (digest != nullptr) digest->update(text);
      written = platform::write_all(fd, text);
    };
    write(json::Out{buf, true, 0, &sink});
    sink(buf);
    if (!written) return written;
    return check();
  });
}

}  // namespace

std::string write_json_values_pretty(const std::vector<JsonValue>& values) {
  std::string out;
  json::write_array(json::Out{out, true, 0}, values,
                    [](json::Out o, const JsonValue& v) { json::write_value(o, v); });
  return out;
}

std::string write_fixes_pretty(const std::vector<Fix>& fixes) {
  std::string out;
  json::write_array(json::Out{out, true, 0}, fixes,
                    [](json::Out o, const Fix& f) { f.write_json_pretty(o.buf, o.level); });
  return out;
}

std::string write_json_value_pretty(const JsonValue& value) { return json::to_pretty_text(value); }

std::string write_trace_pretty(const Trace& trace) {
  std::string out;
  trace.write_json_pretty(out);
  return out;
}

std::string write_report_pretty(const TraceReport& report) {
  std::string out;
  report.write_json_pretty(out);
  return out;
}

std::string write_policy_pretty(const TricePolicy& policy) { return policy.write_json_pretty(); }

Status write_output_file(const std::string& path, std::string_view bytes) {
  return platform::write_file_atomic(path, bytes);
}

Status write_trace_file_pretty(const std::string& path, const Trace& trace, Sha256Stream* digest) {
  return write_pretty_file(
      path, digest, [&](json::Out o) { trace.write_json_to(o); }, [] { return Status{}; });
}

struct NativeTraceCopy::State {
  TraceHead head;
  StepsRead read;
};

NativeTraceCopy::NativeTraceCopy(std::unique_ptr<State> state) : state_(std::move(state)) {}
NativeTraceCopy::NativeTraceCopy(NativeTraceCopy&&) noexcept = default;
NativeTraceCopy& NativeTraceCopy::operator=(NativeTraceCopy&&) noexcept = default;
NativeTraceCopy::~NativeTraceCopy() = default;

std::optional<NativeTraceCopy> NativeTraceCopy::open(std::string_view text) {
  auto state = std::make_unique<State>();
  state->head.steps.list = text;
  state->head.steps.read = &state->read;
  json::Reader r(text);
  if (!json::Codec<TraceHead>::read(r, state->head) || !r.end_of_text()) return std::nullopt;
  if (state->head.trace_id.empty()) return std::nullopt;
  return NativeTraceCopy(std::move(state));
}

std::string& NativeTraceCopy::trace_id() { return state_->head.trace_id; }

bool NativeTraceCopy::readable() const {
  read_steps(state_->head.steps, [](const TraceStep&) {});
  return passes_native_checks(state_->read);
}

bool NativeTraceCopy::write_pretty(const std::string& path, Sha256Stream* digest) const {
  const Status written = write_pretty_file(
      path, digest, [&](json::Out o) { json::write_record(o, state_->head); },
      [&]() -> Status {
        if (!passes_native_checks(state_->read)) return fail("not a readable native trace");
        return {};
      });
  return static_cast<bool>(written);
}

std::size_t NativeTraceCopy::step_count() const { return state_->read.count; }

std::uint32_t NativeTraceCopy::total_tokens() const {
  if (state_->head.total_tokens != 0) return state_->head.total_tokens;
  constexpr std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::min(state_->read.tokens, cap));
}

Status write_output_file_as(std::string_view context, const std::string& path,
                            std::string_view bytes) {
  auto st = platform::write_file_atomic(path, bytes);
  // The atomic write's own message names the path; the command's context
  // takes its place.
  if (!st) st.error().reword(std::string(context) + path);
  return st;
}

}  // namespace kf

#include "pipeline/output.h"

#include "core/json/json_writer.h"
#include "platform/files.h"

namespace kf {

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

Status write_trace_file_pretty(const std::string& path, const Trace& trace,
                               Sha256Stream* digest) {
  return platform::write_file_atomic_streamed(path, [&](int fd) {
    Status written;
    std::string buf;
    const json::TextSink sink = [&](std::string_view text) {
      if (!written) return;
      if (digest != nullptr) digest->update(text);
      written = platform::write_all(fd, text);
    };
    trace.write_json_to(json::Out{buf, true, 0, &sink});
    sink(buf);
    return written;
  });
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

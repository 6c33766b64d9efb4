// OTLP exports for the receiver's tests: JSON exports of GenAI chat spans
// under chosen trace ids, their protobuf twin through the generated
// messages, and gzip compression.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "otlp_trace_service.pb.h"

namespace kf::test {

// One trace id (32 hex digits are made from `id`) with `spans` chat spans.
struct OtlpTraceSpec {
  std::string id;
  int spans = 1;
};

inline std::string otlp_trace_hex(const std::string& id) {
  std::string hex;
  for (unsigned char c : id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  hex.resize(32, '0');
  return hex;
}

inline std::string otlp_span_hex(int n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  return buf;
}

// A JSON export of GenAI chat spans (model, prompt text, token usage), one
// resource per call, the spans of the traces in `traces` order. The spans
// are numbered from `first_span` on: the number gives the span id and the
// start time, so exports numbered apart have distinct spans.
inline std::string otlp_chat_export_json(const std::vector<OtlpTraceSpec>& traces,
                                         std::uint32_t first_span = 1) {
  std::string out =
      "{\"resourceSpans\":[{\"resource\":{\"attributes\":[{\"key\":\"service.name\",\"value\":"
      "{\"stringValue\":\"planner\"}}]},\"scopeSpans\":[{\"scope\":{\"name\":\"test\"},\"spans\":[";
  int n = 0;
  for (const auto& t : traces) {
    for (int i = 0; i < t.spans; ++i, ++n) {
      if (n != 0) out += ',';
      const std::uint32_t number = first_span + static_cast<std::uint32_t>(n);
      out +=
          "{\"traceId\":\"" + otlp_trace_hex(t.id) + "\",\"spanId\":\"" +
          otlp_span_hex(static_cast<int>(number)) +
          "\",\"name\":\"chat gpt-4o\",\"startTimeUnixNano\":\"" +
          std::to_string(1734250000000000000ull + static_cast<std::uint64_t>(number - 1) * 1000) +
          "\",\"attributes\":[{\"key\":\"gen_ai.operation.name\",\"value\":{\"stringValue\":"
          "\"chat\"}},{\"key\":\"gen_ai.request.model\",\"value\":{\"stringValue\":\"gpt-4o\"}},"
          "{\"key\":\"gen_ai.usage.input_tokens\",\"value\":{\"intValue\":\"100\"}},"
          "{\"key\":\"gen_ai.usage.output_tokens\",\"value\":{\"intValue\":\"20\"}},"
          "{\"key\":\"gen_ai.prompt.0.content\",\"value\":{\"stringValue\":\"plan step " +
          std::to_string(i) + "\"}}]}";
    }
  }
  out += "]}]}]}";
  return out;
}

// The same spans as a protobuf ExportTraceServiceRequest.
inline std::string otlp_chat_export_protobuf(const std::vector<OtlpTraceSpec>& traces) {
  namespace pb = kf::otlp::collector::trace::v1;
  pb::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  auto* attr = rs->mutable_resource()->add_attributes();
  attr->set_key("service.name");
  attr->mutable_value()->set_string_value("planner");
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name("test");
  int n = 0;
  auto hex_bytes = [](const std::string& hex) {
    std::string b;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      b.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return b;
  };
  for (const auto& t : traces) {
    for (int i = 0; i < t.spans; ++i, ++n) {
      auto* s = ss->add_spans();
      s->set_trace_id(hex_bytes(otlp_trace_hex(t.id)));
      s->set_span_id(hex_bytes(otlp_span_hex(n + 1)));
      s->set_name("chat gpt-4o");
      s->set_start_time_unix_nano(1734250000000000000ull + static_cast<std::uint64_t>(n) * 1000);
      auto add = [s](const char* key) {
        auto* a = s->add_attributes();
        a->set_key(key);
        return a->mutable_value();
      };
      add("gen_ai.operation.name")->set_string_value("chat");
      add("gen_ai.request.model")->set_string_value("gpt-4o");
      add("gen_ai.usage.input_tokens")->set_int_value(100);
      add("gen_ai.usage.output_tokens")->set_int_value(20);
      add("gen_ai.prompt.0.content")->set_string_value("plan step " + std::to_string(i));
    }
  }
  return req.SerializeAsString();
}

// `bytes` as one gzip member.
inline std::string gzip_compress(const std::string& bytes, int level = Z_DEFAULT_COMPRESSION) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace kf::test

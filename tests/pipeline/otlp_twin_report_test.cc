// An OTLP export and its protobuf twin audit to byte-identical reports
// (their pretty JSON, times aside): the two roads into the pipeline must not
// differ in anything a report shows, such as tool calls that failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "ingest/otlp_protobuf.h"
#include "ingest/otlp_reader.h"
#include "ingest/otlp_twin.h"
#include "pipeline/audit_trace.h"
#include "support/test_data.h"

namespace kf {
namespace {

std::string report_text(Trace trace, std::string_view source) {
  AuditSettings settings;
  settings.gate = MinStepsGate::None;
  settings.history = AuditHistory::Hermetic;
  auto audited = audit_parsed_trace(std::move(trace), source, std::move(settings));
  EXPECT_TRUE(audited && audited->report);
  if (!audited || !audited->report) return {};
  std::string out;
  audited->report->write_json_pretty(out);
  static const std::regex kTimes(R"re("(created_at|analysis_duration_ms|timestamp)": [^,\n]*)re");
  return std::regex_replace(out, kTimes, "$1");
}

TEST(OtlpTwinReports, JsonAndProtobufAuditToTheSameReport) {
  std::vector<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(test::test_data_path("ingest/otlp"))) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".pretty.json")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    const std::string json = test::read_test_data("ingest/otlp/" + name);
    auto from_json = parse_otlp_json(json);
    auto from_protobuf = parse_otlp_protobuf(test::otlp_protobuf_twin(json));
    ASSERT_TRUE(from_json && from_protobuf) << name;
    ASSERT_EQ(from_json->size(), from_protobuf->size()) << name;
    for (std::size_t i = 0; i < from_json->size(); ++i) {
      // The same source bytes for both, so the manifests' trace hashes agree.
      const std::string a = report_text(std::move((*from_json)[i]), json);
      const std::string b = report_text(std::move((*from_protobuf)[i]), json);
      EXPECT_FALSE(a.empty()) << name;
      EXPECT_EQ(a, b) << name << " trace " << i;
    }
  }
}

}  // namespace
}  // namespace kf

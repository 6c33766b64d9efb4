// The OTLP JSON pieces the exports share: the collector URL and an
// attribute with a number that may not be finite.
#include "pipeline/otlp_export_json.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/json/json_writer.h"

namespace kf {
namespace {

TEST(OtlpExportJson, TheTracesUrlDropsTrailingSlashesOnly) {
  const struct {
    const char* in;
    const char* expected;
  } urls[] = {
      {"http://h:1", "http://h:1/v1/traces"},
      {"http://c.example:4318/", "http://c.example:4318/v1/traces"},
      {"http://h///", "http://h/v1/traces"},
      {"http://h/v1/traces", "http://h/v1/traces/v1/traces"},
      {"collector", "collector/v1/traces"},
  };
  for (const auto& c : urls) EXPECT_EQ(otlp_traces_url(c.in), c.expected) << c.in;
}

TEST(OtlpExportJson, AnAttributeNamesItsValuesType) {
  EXPECT_EQ(json::to_compact_text(otlp_attribute("k", "doubleValue", finite_or_null(0.5))),
            R"({"key":"k","value":{"doubleValue":0.5}})");
  EXPECT_EQ(json::to_compact_text(otlp_attribute(
                "k", "doubleValue", finite_or_null(std::numeric_limits<double>::quiet_NaN()))),
            R"({"key":"k","value":{"doubleValue":null}})");
}

}  // namespace
}  // namespace kf

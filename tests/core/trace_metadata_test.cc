// Packed metadata members: written, compared and materialised exactly as the
// generic JSON they stand for, and shared between copies of a trace.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/json_record.h"
#include "core/json/json_writer.h"
#include "core/model/trace.h"

namespace kf {

struct PackedSample {
  double coverage = 0.0;
  std::vector<std::string> issues;
  std::optional<std::uint32_t> step_id;
  std::string text;
};

}  // namespace kf

namespace kf::json {
KF_JSON_RECORD(PackedSample, KF_REQUIRED(coverage), KF_REQUIRED(issues), KF_REQUIRED(step_id),
               KF_REQUIRED(text));
}  // namespace kf::json

namespace kf {
namespace {

std::shared_ptr<const PackedJson> sample(std::string text, double coverage = 0.5) {
  return std::make_shared<const PackedRecord<PackedSample>>(
      PackedSample{coverage, {"a", "b\"c"}, std::nullopt, std::move(text)});
}

Trace trace_with_packed() {
  Trace t;
  t.trace_id = "t";
  t.agent_name = "a";
  t.framework = "f";
  t.metadata["aa"] = 1;
  t.metadata["zz"] = JsonValue::array({true, nullptr});
  t.metadata.put_packed("mm", sample("Zürich\n"));
  return t;
}

TEST(TraceMetadata, PackedMemberWritesAsItsJson) {
  const Trace t = trace_with_packed();
  JsonObject generic = t.metadata.to_json();
  ASSERT_TRUE(generic.contains("mm"));
  EXPECT_EQ(json::to_compact_text(generic["mm"]),
            R"({"coverage":0.5,"issues":["a","b\"c"],"step_id":null,"text":"Zürich\n"})");

  // Compact and pretty text in key order, byte for byte the generic form's.
  std::string compact;
  t.metadata.write(json::Out{compact});
  EXPECT_EQ(compact, json::to_compact_text(JsonValue(generic)));
  std::string pretty;
  t.metadata.write(json::Out{pretty, true, 0});
  EXPECT_EQ(pretty, json::to_pretty_text(JsonValue(generic)));

  // A trace written with a packed member reads back equal to the original.
  std::string text;
  t.write_json(text);
  auto back = Trace::from_json_text(text);
  ASSERT_TRUE(back) << back.error().chained();
  EXPECT_EQ(back->metadata.packed("mm"), nullptr);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(t.metadata, generic);
}

TEST(TraceMetadata, EqualityFollowsTheJson) {
  Trace a = trace_with_packed();
  const Trace copy = a;
  EXPECT_EQ(copy.metadata.packed("mm"), a.metadata.packed("mm"));  // shared, not copied
  EXPECT_EQ(copy, a);

  Trace b = trace_with_packed();
  EXPECT_EQ(a, b);  // distinct records with equal contents
  b.metadata.put_packed("mm", sample("other"));
  EXPECT_NE(a, b);
  b.metadata.put_packed("mm", sample("Zürich\n", 0.25));
  EXPECT_NE(a, b);
}

TEST(TraceMetadata, PackingAndUnpacking) {
  Trace t = trace_with_packed();
  // Packing replaces a generic member of the same key.
  t.metadata["zz"] = "plain";
  t.metadata.put_packed("zz", sample("packed"));
  EXPECT_FALSE(t.metadata.contains("zz"));
  EXPECT_EQ(t.metadata.member_value("zz").value()["text"], "packed");

  // Writing through operator[] turns the packed member into a generic one.
  t.metadata["mm"]["text"] = "edited";
  EXPECT_EQ(t.metadata.packed("mm"), nullptr);
  EXPECT_EQ(t.metadata.at("mm")["text"], "edited");
  EXPECT_EQ(t.metadata.at("mm")["coverage"], 0.5);

  EXPECT_EQ(t.metadata.member_value("absent"), std::nullopt);
  EXPECT_FALSE(t.metadata.empty());
  t.metadata.clear();
  EXPECT_TRUE(t.metadata.empty());
  EXPECT_EQ(t.metadata.packed("zz"), nullptr);
}

TEST(TraceMetadata, TypedAccess) {
  const Trace t = trace_with_packed();
  const PackedSample* s = t.metadata.packed_record<PackedSample>("mm");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->text, "Zürich\n");
  EXPECT_EQ(t.metadata.packed_record<PackedSample>("aa"), nullptr);
  EXPECT_EQ(t.metadata.packed_record<Trace>("mm"), nullptr);
}

}  // namespace
}  // namespace kf

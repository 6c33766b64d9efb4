// The canonical OTLP JSON form of a decoded trace export request: compact,
// every field of every message written (ids as lowercase hex text, 64-bit
// times and integers as decimal text, enumerations and counts as integers,
// bytes as base64, absent messages as null), which the OTLP JSON records
// read. Only a forward declaration of the generated message type appears
// here, so this header does not pull in protobuf.
// Thread-safety: pure function over caller-owned buffers.
#pragma once

#include <string>

namespace kf::otlp::collector::trace::v1 {
class ExportTraceServiceRequest;
}  // namespace kf::otlp::collector::trace::v1
namespace kf::otlp::common::v1 {
class AnyValue;
}  // namespace kf::otlp::common::v1

namespace kf {

// Appends the canonical JSON text of `request` to `out`. Cannot fail: the
// decoder has checked every string's UTF-8, and bytes go out as base64.
void write_canonical_otlp_json(const otlp::collector::trace::v1::ExportTraceServiceRequest& request,
                               std::string& out);

// Appends the canonical JSON text of one attribute value (an AnyValue
// object) to `out`.
void write_canonical_any_value(const otlp::common::v1::AnyValue& value, std::string& out);

}  // namespace kf

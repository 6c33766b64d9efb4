// The replies of the OTLP/HTTP receiver, shaped as an OTLP collector's so
// that standard exporters understand them: 200 with an
// ExportTraceServiceResponse, or an error status whose body is an RPC status
// (a gRPC code and a message). Protobuf bodies are encoded here by hand;
// JSON bodies are compact with their keys in ascending byte order.
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_message.h"

namespace kf::server {

inline constexpr std::string_view kProtobufContentType = "application/x-protobuf";

// gRPC status codes the receiver answers with.
inline constexpr std::int32_t kGrpcInvalidArgument = 3;
inline constexpr std::int32_t kGrpcPermissionDenied = 7;
inline constexpr std::int32_t kGrpcResourceExhausted = 8;
inline constexpr std::int32_t kGrpcUnimplemented = 12;
inline constexpr std::int32_t kGrpcInternal = 13;
inline constexpr std::int32_t kGrpcUnavailable = 14;
inline constexpr std::int32_t kGrpcUnauthenticated = 16;

// An error reply with HTTP `status`: protobuf, the status message (field 1
// code, left out when 0; field 2 message, left out when empty); JSON,
// {"code":N,"message":"..."}. Status 401 also carries WWW-Authenticate:
// Bearer.
Response otlp_error_response(unsigned status, std::int32_t code, std::string_view message,
                             bool protobuf);

// 200 with an ExportTraceServiceResponse: without a message an empty body
// (protobuf) or {} (JSON); with one, a partial success carrying it and
// `rejected_spans`.
Response otlp_success_response(bool protobuf, const std::optional<std::string>& message,
                               std::uint64_t rejected_spans = 0);

}  // namespace kf::server

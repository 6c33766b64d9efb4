#include "server/dashboard.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "core/provenance/digest.h"
#include "core/text/case_map.h"
#include "platform/files.h"
#include "server/request_parts.h"

namespace kf::server {

// The page's bytes, generated at build time from dashboard/index.html.
extern const char kEmbeddedDashboardPage[];
extern const std::size_t kEmbeddedDashboardPageSize;
// The vendored scripts' bytes, generated from dashboard/vendor.
extern const char kEmbeddedAlpineScript[];
extern const std::size_t kEmbeddedAlpineScriptSize;
extern const char kEmbeddedChartScript[];
extern const std::size_t kEmbeddedChartScriptSize;

namespace {

constexpr std::string_view kInlineScriptOpen = "<script>";
constexpr std::string_view kInlineScriptClose = "</script>";

constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kDashboardFileTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
}};

// The file names are the vendored copies' own; the page's script tags name
// them.
const std::array<VendoredScript, 2> kVendoredScripts{{
    {"alpinejs-csp-3.14.1.min.js", {kEmbeddedAlpineScript, kEmbeddedAlpineScriptSize}},
    {"chart.js-4.4.6.umd.js", {kEmbeddedChartScript, kEmbeddedChartScriptSize}},
}};

// A versioned file name never changes its bytes.
constexpr std::string_view kVendorCacheControl = "public, max-age=31536000, immutable";

std::string build_dashboard_csp() {
  const std::string script_hash = sha256_base64(dashboard_inline_script(embedded_dashboard_page()));
  return "default-src 'self'; script-src 'self' 'sha256-" + script_hash +
         "'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";
}

// The file under the dist folder that the path below "/app" names, or none
// when it may not be served. Segments are decoded one by one, so an encoded
// "/" or "\" never joins two of them.
std::optional<std::string> dashboard_file_path(std::string_view app_path) {
  std::string path(kDashboardDistDir);
  bool folder = true;
  const auto segments = split_path(app_path);
  // segments[0] is the empty text before the first "/", segments[1] "app".
  for (std::size_t i = 2; i < segments.size(); ++i) {
    auto decoded = percent_decode_segment(segments[i]);
    if (!decoded) return std::nullopt;
    if (decoded->empty()) {
      // Only a trailing slash may leave a segment empty.
      if (i + 1 != segments.size()) return std::nullopt;
      continue;
    }
    if (*decoded == "." || *decoded == ".." ||
        decoded->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return std::nullopt;
    }
    path += '/';
    path += *decoded;
    auto kind = platform::lstat_kind(path);
    if (!kind) return std::nullopt;
    const bool last = i + 1 == segments.size();
    if (*kind == platform::FileKind::directory) continue;
    if (*kind != platform::FileKind::regular || !last) return std::nullopt;
    folder = false;
  }
  if (folder) {
    path += "/index.html";
    auto kind = platform::lstat_kind(path);
    if (!kind || *kind != platform::FileKind::regular) return std::nullopt;
  }
  return path;
}

}  // namespace

std::string_view embedded_dashboard_page() {
  return std::string_view(kEmbeddedDashboardPage, kEmbeddedDashboardPageSize);
}

std::span<const VendoredScript> vendored_scripts() { return kVendoredScripts; }

std::string_view dashboard_inline_script(std::string_view page) {
  const auto open = page.find(kInlineScriptOpen);
  if (open == std::string_view::npos) return {};
  const auto start = open + kInlineScriptOpen.size();
  const auto close = page.find(kInlineScriptClose, start);
  if (close == std::string_view::npos) return {};
  return page.substr(start, close - start);
}

namespace {

// The Content-Security-Policy sent with the page: default-src 'self';
// script-src 'self' and the inline script's 'sha256-...';
// style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src
// 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'.
const std::string& dashboard_csp() {
  static const std::string csp = build_dashboard_csp();
  return csp;
}

}  // namespace

std::string_view dashboard_content_type(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  const auto slash = file_name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string extension = text::ascii_lower_case(file_name.substr(dot + 1));
  for (const auto& [ext, type] : kDashboardFileTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

boost::asio::awaitable<Response> dashboard_page_handler(RouteContext) {
  Response page =
      make_response(200, "text/html; charset=utf-8", std::string(embedded_dashboard_page()));
  page.headers.emplace_back("content-security-policy", dashboard_csp());
  co_return page;
}

boost::asio::awaitable<Response> dashboard_vendor_handler(RouteContext ctx) {
  const std::string& name = ctx.params.at(0);
  for (const VendoredScript& script : kVendoredScripts) {
    if (script.file_name != name) continue;
    Response r = make_response(200, dashboard_content_type(name), std::string(script.bytes));
    r.headers.emplace_back("cache-control", std::string(kVendorCacheControl));
    co_return r;
  }
  co_return empty_response(404);
}

boost::asio::awaitable<Response> dashboard_files_handler(RouteContext ctx) {
  const auto path = dashboard_file_path(ctx.request.path());
  if (!path) co_return empty_response(404);
  auto bytes = platform::read_file(*path);
  if (!bytes) co_return empty_response(404);
  co_return make_response(200, dashboard_content_type(*path), std::move(*bytes));
}

}  // namespace kf::server

// The service's browser dashboard: one self-contained page compiled into the
// program (kept as dashboard/index.html) served at "/", and the files of a
// separately built dashboard served from "dashboard/dist" under the working
// directory at "/app".
//
// The page loads Alpine.js (its CSP build, which evaluates no strings) and
// Chart.js from the CDN origin with Subresource Integrity, and runs one
// inline script, which the Content-Security-Policy admits by its SHA-256
// hash; nothing else may run.
// Thread-safety: the page and its policy are immutable; handlers read files.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/route.h"

namespace kf::server {

// The folder served under "/app", relative to the working directory.
inline constexpr std::string_view kDashboardDistDir = "dashboard/dist";
// The origin the page's two script libraries come from.
inline constexpr std::string_view kDashboardCdnOrigin = "https://cdn.jsdelivr.net";

// The page's bytes, the same on every request.
std::string_view embedded_dashboard_page();

// The text of the page's one inline script (between "<script>" and
// "</script>"), empty when it has none.
std::string_view dashboard_inline_script(std::string_view page);

// The Content-Security-Policy sent with the page: default-src 'self';
// script-src 'self', the CDN origin and the inline script's 'sha256-...';
// style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src
// 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'.
const std::string& dashboard_csp();

// The content type of a served file by its extension (lower case compared);
// application/octet-stream for others.
std::string_view dashboard_content_type(std::string_view file_name);

// GET "/": the page, text/html; charset=utf-8, with the policy.
boost::asio::awaitable<Response> dashboard_page_handler(RouteContext ctx);
// GET "/app" and below: the file of dashboard/dist the path names (a folder
// serves its index.html); 404 for anything missing, a path segment "." or
// "..", an encoded separator, or a symbolic link on the way.
boost::asio::awaitable<Response> dashboard_files_handler(RouteContext ctx);

}  // namespace kf::server

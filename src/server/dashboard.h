// The service's browser dashboard: one page compiled into the program (kept
// as dashboard/index.html) served at "/", the two script libraries it loads
// (Alpine.js's CSP build, which evaluates no strings, and Chart.js; kept in
// dashboard/vendor) compiled in too and served under "/vendor", and the files
// of a separately built dashboard served from "dashboard/dist" under the
// working directory at "/app".
//
// The page needs nothing but this server: its scripts come from "/vendor"
// with Subresource Integrity, and the Content-Security-Policy admits only
// same-origin scripts and the page's one inline script, by its SHA-256 hash.
// Thread-safety: the page, the scripts and the policy are immutable;
// handlers read files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>

#include "server/route.h"

namespace kf::server {

// The folder served under "/app", relative to the working directory.
inline constexpr std::string_view kDashboardDistDir = "dashboard/dist";
// A script library compiled into the program, by the file name it is served
// under (the name of its copy in dashboard/vendor).
struct VendoredScript {
  std::string_view file_name;
  std::string_view bytes;
};

// The page's bytes, the same on every request.
std::string_view embedded_dashboard_page();

// The scripts served at "/vendor/<file name>".
std::span<const VendoredScript> vendored_scripts();

// The text of the page's one inline script (between "<script>" and
// "</script>"), empty when it has none.
std::string_view dashboard_inline_script(std::string_view page);

// The content type of a served file by its extension (lower case compared);
// application/octet-stream for others.
std::string_view dashboard_content_type(std::string_view file_name);

// GET "/": the page, text/html; charset=utf-8, with the policy.
boost::asio::awaitable<Response> dashboard_page_handler(RouteContext ctx);
// GET "/vendor/:file": the vendored script of that name, text/javascript,
// cacheable for a year (a new version comes under a new name); 404 for
// any other name.
boost::asio::awaitable<Response> dashboard_vendor_handler(RouteContext ctx);
// GET "/app" and below: the file of dashboard/dist the path names (a folder
// serves its index.html); 404 for anything missing, a path segment "." or
// "..", an encoded separator, or a symbolic link on the way.
boost::asio::awaitable<Response> dashboard_files_handler(RouteContext ctx);

}  // namespace kf::server

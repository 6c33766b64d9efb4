// Starting `kestrelfin serve` as a benchmark's child: the command line and
// environment the service benchmarks share.
#pragma once

#include <string>
#include <string_view>

#include "platform/child_process.h"

extern char** environ;

namespace kf::bench {

// `binary serve --port PORT --db DB` run in `dir`, with every KESTRELFIN_
// variable of this process unset and its OTLP spool in `dir`/spool. The
// caller chooses where the output goes.
inline platform::ChildSpec serve_spec(const std::string& binary, unsigned short port,
                                      const std::string& db, const std::string& dir) {
  platform::ChildSpec spec;
  spec.argv = {binary, "serve", "--port", std::to_string(port), "--db", db};
  spec.cwd = dir;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("KESTRELFIN_")) {
      spec.env.emplace_back(std::string(entry.substr(0, entry.find('='))), std::nullopt);
    }
  }
  spec.env.emplace_back("KESTRELFIN_OTLP_SPOOL_DIR", dir + "/spool");
  return spec;
}

}  // namespace kf::bench

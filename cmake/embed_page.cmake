# Writes OUTPUT, a C++ source defining the bytes of INPUT as
# kf::server::kEmbeddedDashboardPage and its size as
# kf::server::kEmbeddedDashboardPageSize.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# One line per 32 bytes keeps the generated file readable by tools.
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from dashboard/index.html; do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace kf::server {\n"
  "extern const char kEmbeddedDashboardPage[];\n"
  "extern const std::size_t kEmbeddedDashboardPageSize;\n"
  "const char kEmbeddedDashboardPage[] = {\n${bytes}'\\0'};\n"
  "const std::size_t kEmbeddedDashboardPageSize = ${size};\n"
  "}  // namespace kf::server\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

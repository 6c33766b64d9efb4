# Writes OUTPUT, a C++ source defining the bytes of INPUT as
# kf::server::kEmbedded${NAME} (with a terminating '\0' past the end) and
# their count as kf::server::kEmbedded${NAME}Size.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# One line per 32 bytes keeps the generated file readable by tools.
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
get_filename_component(source_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${source_name}; do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace kf::server {\n"
  "extern const char kEmbedded${NAME}[];\n"
  "extern const std::size_t kEmbedded${NAME}Size;\n"
  "const char kEmbedded${NAME}[] = {\n${bytes}'\\0'};\n"
  "const std::size_t kEmbedded${NAME}Size = ${size};\n"
  "}  // namespace kf::server\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

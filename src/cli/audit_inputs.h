// Input collection of the commands that take any mix of files and
// directories: every directory is walked to any depth for regular files
// (links followed) with an accepted extension, every other path is taken as
// written (a FIFO or device named directly is then read as a stream), and the
// result is sorted component by component and freed of duplicates.
//
// Only metadata and listings are read, never a file's contents. A directory
// reached again (through a symbolic link back to an ancestor, or named twice)
// is walked once: visited directories are remembered by device and inode.
// Collected paths keep the written form of the input they were found under.
// Thread-safety: pure apart from reading the file system.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kf::cli {

// The trace files of `audit`: "json" and "jsonl" (Claude Code session files)
// inside directories. An empty result is
// "no trace files found in the given paths".
Result<std::vector<std::string>> collect_trace_files(std::span<const std::string> paths);

// The inputs of `import`: "json" and "jsonl" inside directories. An empty
// result is "no import files found".
Result<std::vector<std::string>> collect_import_files(std::span<const std::string> paths);

// The extension of a file name as the walk sees it: the text after the last
// "." of the final component; none (empty) when there is no "." or the only
// one is the first character.
std::string_view file_extension(std::string_view path);

// Path order: component by component, each compared as raw bytes; repeated
// separators and "." components other than a leading one do not count.
bool path_less(std::string_view a, std::string_view b);
bool path_equal(std::string_view a, std::string_view b);

}  // namespace kf::cli

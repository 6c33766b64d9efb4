// Paths of the test fixtures under tests/data.
#pragma once

#include <string>

namespace kf::test {

// The absolute path of `relative` under tests/data.
std::string test_data_path(const std::string& relative);

// The whole content of a fixture file; fails the test when unreadable.
std::string read_test_data(const std::string& relative);

}  // namespace kf::test

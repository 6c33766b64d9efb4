// Test helper: takes charge of a list of environment variables for the length
// of a test. Construction remembers their values and unsets them all; set()
// and unset() change them; destruction puts every remembered value back.
// Thread-safety: the environment is process-wide; use from the test thread
// while no other thread reads it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"

namespace kf::test {

class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::string> names) {
    for (auto& name : names) {
      saved_.emplace_back(name, platform::get_env(name));
      (void)platform::unset_env(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        (void)platform::set_env(name, *value);
      } else {
        (void)platform::unset_env(name);
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    (void)platform::set_env(name, value);
  }
  void unset(const std::string& name) { (void)platform::unset_env(name); }
  // The value `name` had before construction; none when it was unset or is
  // not one of the names.
  std::optional<std::string> saved(const std::string& name) const {
    for (const auto& [n, value] : saved_) {
      if (n == name) return value;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every variable the LLM settings and the embedding index read.
inline std::vector<std::string> llm_env_names() {
  return {"KESTRELFIN_LLM_PROVIDER",   "KESTRELFIN_LLM_API_KEY", "KESTRELFIN_LLM_BASE_URL",
          "KESTRELFIN_LLM_MODEL",      "OPENAI_API_KEY",         "ANTHROPIC_API_KEY",
          "KESTRELFIN_EMBEDDING_MODEL"};
}

}  // namespace kf::test

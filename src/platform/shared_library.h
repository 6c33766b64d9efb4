// A shared library opened when it is first needed (dlopen) rather than
// linked: a linked library is loaded and relocated at every start of the
// program, whether the command calls it or not.
// Thread-safety: open and bind on one thread (the initialiser of a
// function-local static); the entry points bound are then callable from any
// thread, and the library stays loaded for the rest of the process.
#pragma once

#include <string>

namespace kf::platform {

class SharedLibrary {
 public:
  // Opens `file` (RTLD_NOW | RTLD_LOCAL).
  explicit SharedLibrary(const char* file);

  // Sets `entry` to the entry point `name`, or to null when there is none.
  template <class F>
  void bind(F*& entry, const char* name) {
    entry = reinterpret_cast<F*>(symbol(name));
  }

  // Whether the library loaded and every entry point bound so far was
  // found; else error() says what is missing (the loader's reason, or
  // "no {name}").
  bool complete() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  void* symbol(const char* name);

  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace kf::platform

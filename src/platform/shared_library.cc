/*
 * Opens a library and looks up its symbols, keeping the first failure in error_, which complete()
 * tests.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace kf::platform {

SharedLibrary::SharedLibrary(const char* file) : handle_(::dlopen(file, RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) {
    const char* reason = ::dlerror();
    error_ = reason != nullptr ? reason : std::string(file) + ": not found";
  }
}

void* SharedLibrary::symbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  void* address = ::dlsym(handle_, name);
  // An earlier reason is kept, so error() names the first missing symbol, not the last.
  if (address == nullptr && error_.empty()) error_ = std::string("no ") + name;
  return address;
}

}  // namespace kf::platform

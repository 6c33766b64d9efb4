#include "core/metrics/content_memo.h"

#include <memory>

namespace kf {
namespace {

// The memo this thread's metrics use: its own, or one lent by the thread
// that runs the analysis.
thread_local ContentMemo* current = nullptr;
thread_local std::unique_ptr<ContentMemo> owned_memo;

}  // namespace

ContentMemo* active_content_memo() { return current; }

ContentMemoScope::ContentMemoScope() {
  if (!current) {
    owned_memo = std::make_unique<ContentMemo>();
    current = owned_memo.get();
    owner_ = true;
  }
}

ContentMemoScope::~ContentMemoScope() { release(); }

void ContentMemoScope::release() {
  if (owner_) {
    current = nullptr;
    owned_memo.reset();
    owner_ = false;
  }
}

SharedContentMemoScope::SharedContentMemoScope(ContentMemo* memo) : previous_(current) {
  current = memo;
}

SharedContentMemoScope::~SharedContentMemoScope() { current = previous_; }

}  // namespace kf

#include "core/metrics/content_memo.h"

#include <memory>

namespace kf {
namespace {

thread_local std::unique_ptr<ContentMemo> current;

}  // namespace

ContentMemo* active_content_memo() { return current.get(); }

ContentMemoScope::ContentMemoScope() {
  if (!current) {
    current = std::make_unique<ContentMemo>();
    owner_ = true;
  }
}

ContentMemoScope::~ContentMemoScope() {
  if (owner_) current.reset();
}

}  // namespace kf

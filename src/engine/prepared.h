// What the loader makes once from a rule's literal text (a parsed network list, a compiled
// pattern, a read threshold), found again when the rule runs by an ID that the loader writes
// into the rule's own dictionary. IDs are never used twice; once a store holds its bound, the
// oldest values go, and a rule whose value has gone makes it again when it runs, so reloading
// rules files again and again cannot grow a store. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "platform/mutex.h"
#include "plist/value.h"

namespace tarvod {

template <typename T>
class PreparedStore {
 public:
  explicit PreparedStore(size_t bound) : mBound(bound) {}

  // The ID to write into the rule.
  int64_t add(std::shared_ptr<const T> value) {
    MutexLock lock(mLock);
    const int64_t id = mFirst + static_cast<int64_t>(mValues.size());
    mValues.push_back(std::move(value));
    while (mValues.size() > mBound) {
      mValues.pop_front();
      ++mFirst;
    }
    return id;
  }

  // The value under the ID the rule holds; nullptr when it holds none, or it has gone.
  std::shared_ptr<const T> find(const plist::Value* id) {
    if (id == nullptr || !id->isInteger()) return nullptr;
    MutexLock lock(mLock);
    const int64_t index = id->integer() - mFirst;
    if (index < 0 || static_cast<uint64_t>(index) >= mValues.size()) return nullptr;
    return mValues[static_cast<size_t>(index)];
  }

 private:
  const size_t mBound;
  Mutex mLock;
  int64_t mFirst GUARDED_BY(mLock) = 1;  // the ID of mValues.front(); the others follow it
  std::deque<std::shared_ptr<const T>> mValues GUARDED_BY(mLock);
};

}  // namespace tarvod

// A replaceable destination for lines, shared by the console and the notes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace vellamesh::sink {

using Function = std::function<void(std::string_view)>;

// One sink, set and read from any thread. A line is handed to the sink that
// was set when it was printed, outside the lock, so a sink may print or set
// a sink itself.
class Slot {
 public:
  void set(Function function) {
    auto next = function ? std::make_shared<const Function>(std::move(function)) : nullptr;
    const std::lock_guard lock(mutex_);
    current_.swap(next);
  }
  // The sink, or null for the default stream.
  std::shared_ptr<const Function> get() const {
    const std::lock_guard lock(mutex_);
    return current_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Function> current_;
};

}  // namespace vellamesh::sink

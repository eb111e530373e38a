// A replaceable destination for lines, shared by the console and the notes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace vellamesh::sink {

using line_function = std::function<void(std::string_view)>;

// One sink, set and read from any thread. A line is handed to the sink that
// was set when it was printed, outside the lock, so a sink may print or set
// a sink itself.
class slot {
 public:
  void set(line_function function) {
    auto next = function ? std::make_shared<const line_function>(std::move(function)) : nullptr;
    const std::lock_guard lock(mutex_);
    current_.swap(next);
  }
  // The sink, or null for the default stream.
  std::shared_ptr<const line_function> get() const {
    const std::lock_guard lock(mutex_);
    return current_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const line_function> current_;
};

}  // namespace vellamesh::sink

// A callable run when the scope that holds it ends, on every way out,
// unless dismissed first: for undoing a step (a temporary file made, a
// secret copied into a plain string) that has no owning class of its own.
//
// Written here because the standard library has none: scope_exit is only
// in the Library Fundamentals TS (std::experimental), which libstdc++ 12
// does not ship.
#pragma once

#include <utility>

namespace vellamesh::common {

template <class Fn>
class scope_exit {
 public:
  [[nodiscard]] explicit scope_exit(Fn fn) : fn_(std::move(fn)) {}
  scope_exit(const scope_exit&) = delete;
  scope_exit& operator=(const scope_exit&) = delete;
  ~scope_exit() {
    if (armed_) fn_();
  }

  // The step is kept: nothing is run when the scope ends.
  void dismiss() noexcept { armed_ = false; }

 private:
  Fn fn_;
  bool armed_ = true;
};

}  // namespace vellamesh::common

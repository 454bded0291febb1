// Runs a function when the scope ends, however it ends.
#pragma once

#include <utility>

namespace alm::utils::detail {

// Boost 1.74 has only BOOST_SCOPE_EXIT_ALL, which holds its body in a boost::function; on the
// record path that costs more than the work it guards, so this keeps the lambda itself.
template <class Function>
class OnExit {
  public:
    explicit OnExit(Function function) : m_function(std::move(function)) {}
    ~OnExit() { m_function(); }
    OnExit(OnExit const&) = delete;
    OnExit& operator=(OnExit const&) = delete;

  private:
    Function m_function;
};

}  // namespace alm::utils::detail

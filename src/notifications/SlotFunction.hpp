// Turns a listener given as std::function into the function object a signal slot stores.
#pragma once

#include <functional>
#include <utility>

#include <boost/function.hpp>

namespace alm::detail {

// An empty std::function would be wrapped as a non-empty Boost function whose call throws
// std::bad_function_call. Mapping it to an empty Boost function makes the signal report the
// missing target as boost::bad_function_call, as it does for every other empty slot.
template <class Signature>
boost::function<Signature> toSlotFunction(std::function<Signature> listener) {
    if (!listener) {
        return {};
    }
    return boost::function<Signature>(std::move(listener));
}

}  // namespace alm::detail

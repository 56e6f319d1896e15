#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "core/Error.h"

namespace velmora::util {

// Runs `step(i)` for every i below `count`, up to `width` at once (on the caller's thread and
// width - 1 of its own). After a failure no new step starts; the first failure is returned, none
// when every step succeeded.
std::optional<Error> runAtOnce(std::size_t count, std::size_t width, const std::function<Status(std::size_t)>& step);

}  // namespace velmora::util

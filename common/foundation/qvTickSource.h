// The millisecond clock that servers, connections and sockets measure their
// time-outs by: a monotonic tick that may wrap (compare with unsigned
// differences). A unit that takes one calls it through qvTick, so a null
// source is the platform's tick count and a test can move time instead of
// waiting it out. The source must be callable from any thread that uses the
// unit; set it before the unit starts.
#pragma once

#include <cstdint>
#include <functional>

#include "MessageLoop.h"

using TqvTickSource = std::function<uint32_t()>;

// ASource's tick, or the platform's when ASource is null.
[[nodiscard]] inline uint32_t qvTick(const TqvTickSource& ASource) {
  return ASource ? ASource() : plat::GetTickCount();
}

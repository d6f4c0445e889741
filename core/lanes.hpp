#pragma once

// Four-lane single-precision vectors (GCC vector extensions) for filters whose inner loops the
// compiler would leave scalar at -O2. Four lanes are the SSE width every x86-64 has. Each lane is
// plain IEEE single precision, so lane code gives exactly the bytes scalar code in the same order
// would.

#include <cstdint>
#include <cstring>

namespace bw {

typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));

inline v4f load4(const float* p) {
  v4f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, v4f v) { std::memcpy(p, &v, sizeof v); }
inline v4f splat4(float x) { return v4f{x, x, x, x}; }

inline v4f min4(v4f a, v4f b) { return b < a ? b : a; }
inline v4f max4(v4f a, v4f b) { return a < b ? b : a; }

}  // namespace bw

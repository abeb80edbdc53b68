#pragma once
// A fingerprint of a weight tensor's values, by which the plans of one model find weights that an
// earlier plan has already brought into a kernel's layout. Two independent 64-bit hashes over the
// bit patterns and the count: weights that differ anywhere give different keys but for a chance
// far below that of a memory error.
#include <cstdint>
#include <cstring>
#include <span>

namespace figsplit::engine {

struct WeightKey {
    uint64_t a = 0, b = 0;
    int64_t count = 0;
    bool operator==(const WeightKey&) const = default;
};

inline WeightKey weightKey(std::span<const float> values) {
    WeightKey key;
    key.count = static_cast<int64_t>(values.size());
    uint64_t a = 0xcbf29ce484222325ull, b = 0x9e3779b97f4a7c15ull;
    for (const float v : values) {
        uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        a = (a ^ bits) * 0x100000001b3ull;
        b = (b + bits) * 0xbf58476d1ce4e5b9ull;
        b ^= b >> 31;
    }
    key.a = a;
    key.b = b;
    return key;
}

}  // namespace figsplit::engine

#pragma once
// A fingerprint of a weight tensor's values, by which the plans of one model find weights that an
// earlier plan has already brought into a kernel's layout. A model's own weight, unchanged, is
// known by its index in the model (`source`): no value need be read. Other values are known by
// two independent 64-bit hashes over the bit patterns and the count: weights that differ anywhere
// give different keys but for a chance far below that of a memory error.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace figsplit::engine {

struct WeightKey {
    uint64_t a = 0, b = 0;
    int64_t count = 0;
    int source = -1;  // the model's weight, or -1 for hashed values
    bool operator==(const WeightKey&) const = default;
};

// The key of `values`, which are the model's weight `source` unchanged, or -1 when they are not.
inline WeightKey weightKey(std::span<const float> values, int source = -1) {
    if (source >= 0) {
        WeightKey key;
        key.count = static_cast<int64_t>(values.size());
        key.source = source;
        return key;
    }
    // Four independent lanes per hash, so that the multiplications overlap rather than wait on
    // one another (a model's plan hashes every weight it reorders: millions of values).
    constexpr uint64_t kPrimeA = 0x9e3779b185ebca87ull, kPrimeB = 0xc2b2ae3d27d4eb4full;
    constexpr uint64_t kPrimeC = 0xbf58476d1ce4e5b9ull, kPrimeD = 0x94d049bb133111ebull;
    uint64_t a[4] = {0xcbf29ce484222325ull, 1, 2, 3};
    uint64_t b[4] = {0x9e3779b97f4a7c15ull, 5, 7, 11};
    const size_t count = values.size();
    size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        for (int lane = 0; lane < 4; ++lane) {
            uint32_t bits = 0;
            std::memcpy(&bits, &values[k + static_cast<size_t>(lane)], sizeof bits);
            a[lane] = std::rotl(a[lane] + bits * kPrimeB, 31) * kPrimeA;
            b[lane] = std::rotl(b[lane] ^ (bits * kPrimeD), 27) * kPrimeC;
        }
    }
    for (; k < count; ++k) {
        uint32_t bits = 0;
        std::memcpy(&bits, &values[k], sizeof bits);
        a[0] = std::rotl(a[0] + bits * kPrimeB, 31) * kPrimeA;
        b[0] = std::rotl(b[0] ^ (bits * kPrimeD), 27) * kPrimeC;
    }
    WeightKey key;
    key.count = static_cast<int64_t>(count);
    for (int lane = 0; lane < 4; ++lane) {
        key.a = std::rotl(key.a ^ a[lane], 17) * kPrimeA + kPrimeD;
        key.b = std::rotl(key.b ^ b[lane], 23) * kPrimeC + kPrimeB;
    }
    key.a ^= key.a >> 33;
    key.b ^= key.b >> 29;
    return key;
}

}  // namespace figsplit::engine

#pragma once
// The system's secure random source and the digests the agent needs.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tavrin {

// Fills buf with bytes from the kernel's secure random source.
Error randomBytes(uint8_t* buf, size_t n);

std::array<uint8_t, 32> sha256(std::string_view data);

// Compares two equal-length buffers without an early exit.
bool constantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n);

// X25519: the public key for a private scalar (clamped as the function does).
Result<std::array<uint8_t, 32>> x25519Public(const std::array<uint8_t, 32>& priv);

}  // namespace tavrin

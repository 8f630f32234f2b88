// Chunk lengths for the fuzz targets that feed a stream in pieces: a small xorshift generator
// seeded from the input, so that one input always cuts its stream the same way.
#pragma once

#include <cstdint>

class Chunks {
 public:
  explicit Chunks(std::uint32_t seed) : state_(seed | 1) {}
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  std::uint32_t state_;
};

/*
 * Returns the given id unchanged, or builds a version 4 UUID from 16 random bytes, using
 * std::random_device when RAND_bytes fails.
 */
#include "cli/internal/client/request_id.h"

#include <openssl/rand.h>

#include <array>
#include <random>

namespace kovra::client {

std::string RequestID(const std::string& given) {
  if (!given.empty()) return given;
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The system's entropy source stands in when OpenSSL's generator fails.
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // These set the version nibble to 4 and the variant's top two bits to 10.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace kovra::client

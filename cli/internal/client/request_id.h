// The request id of a mutation: the one the user gave, or a fresh random
// UUID version 4, which makes a repeated command safe.
#pragma once

#include <string>

namespace kovra::client {

// given unchanged when not empty (not trimmed); else a new lower-case UUID v4
// (8-4-4-4-12 hexadecimal digits) from the cryptographic random source.
std::string RequestID(const std::string& given);

}  // namespace kovra::client

// Reading a token's claims.
#include <nlohmann/json.hpp>

#include <optional>

#include "cli/internal/signin/signin.h"

namespace kovra::signin {
namespace {

// URL-safe base64 without padding; nothing for any other character, padding
// included.
std::optional<std::string> decodeBase64URL(std::string_view in) {
  // Four characters carry three bytes, so a length of 4k+1 leaves one character's 6 bits, too few
  // for a byte: no input of that length decodes, for example 5 characters.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    // Each character adds 6 bits, and once 8 or more are pending their top 8 become a byte. "TW"
    // traces as T=19, then W=22: acc is 1238 with 12 bits, the byte is 1238>>4 = 77 ('M'), and 4
    // bits stay pending. Fewer than 8 bits left at the end are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// Members of the wrong type are skipped; the others are kept.
void readString(const nlohmann::json& obj, const char* name, std::string& out) {
  auto it = obj.find(name);
  if (it != obj.end() && it->is_string()) out = it->get<std::string>();
}

void readInt64(const nlohmann::json& obj, const char* name, int64_t& out) {
  auto it = obj.find(name);
  if (it == obj.end()) return;
  // The parser keeps non-negative integers as unsigned, so a usual "exp" takes the second branch;
  // floats and unsigned values above INT64_MAX leave out unchanged.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
  } else if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(it->get<uint64_t>());
  }
}

}  // namespace

Claims ReadClaims(const std::string& token) {
  Claims claims;
  auto first = token.find('.');
  if (first == std::string::npos) return claims;
  auto second = token.find('.', first + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" both give empty claims.
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) return claims;
  auto payload = decodeBase64URL(std::string_view(token).substr(first + 1, second - first - 1));
  if (!payload) return claims;
  try {
    auto doc = nlohmann::json::parse(*payload);
    if (!doc.is_object()) return claims;
    readString(doc, "sub", claims.Subject);
    readString(doc, "email", claims.Email);
    readInt64(doc, "exp", claims.Expiry);
    readString(doc, "selected_organization", claims.SelectedOrganization);
  } catch (const nlohmann::json::exception&) {
    // A JSON error gives an empty Claims rather than a partly filled one.
    return Claims();
  }
  return claims;
}

}  // namespace kovra::signin

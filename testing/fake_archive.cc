// Tar and gzip bytes for the fake file service.
#include "testing/fake_archive.h"

#include <zlib.h>

#include <cstring>

namespace kovra::fake {

namespace {

// tar works in 512-byte blocks: each header fills one block and each entry's data is padded out to
// a whole number of them.
constexpr size_t kBlock = 512;

// Writes width - 1 octal digits, zero-padded on the left, then a NUL. For width 8 and 0644 the
// field reads "0000644\0". Digits that do not fit are dropped from the high end.
void PutOctal(char* field, size_t width, uint64_t value) {
  // width - 1 digits and a NUL.
  std::string digits(width - 1, '0');
  // The loop stops when the field is full or the value runs out; positions it did not reach keep
  // their '0'.
  for (size_t i = width - 1; i-- > 0 && value > 0; value >>= 3) digits[i] = static_cast<char>('0' + (value & 7));
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

// Copies at most width bytes and leaves the rest as it was (zeros in a fresh header); a text
// exactly width long gets no NUL, as the format allows.
void PutText(char* field, size_t width, std::string_view text) {
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (!text.empty()) std::memcpy(field, text.data(), std::min(width, text.size()));
}

// Lays out one ustar header at the standard offsets: name 0, mode 100, uid 108, gid 116, size 124,
// mtime 136, checksum 148, type 156, link 157, magic 257, version 263, owner 265, group 297,
// prefix 345. uid and gid are 0, the mode keeps only its low 07777 bits, and a negative mtime is
// written as 0.
std::string Header(std::string_view name, char type, const TarEntry& e, uint64_t size, std::string_view link,
                   std::string_view prefix) {
  std::string h(kBlock, '\0');
  PutText(&h[0], 100, name);
  PutOctal(&h[100], 8, static_cast<uint64_t>(e.mode) & 07777);
  PutOctal(&h[108], 8, 0);
  PutOctal(&h[116], 8, 0);
  PutOctal(&h[124], 12, size);
  PutOctal(&h[136], 12, e.mtime < 0 ? 0 : static_cast<uint64_t>(e.mtime));
  h[156] = type;
  PutText(&h[157], 100, link);
  PutText(&h[257], 6, std::string_view("ustar\0", 6));
  PutText(&h[263], 2, "00");
  PutText(&h[265], 32, e.owner);
  PutText(&h[297], 32, e.group);
  PutText(&h[345], 155, prefix);
  // The checksum counts its own eight bytes as spaces, so they are set to spaces before the sum.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six octal digits and a NUL, then a space at 155. The largest sum, 512 * 255 = 130560, fits in
  // six octal digits.
  PutOctal(&h[148], 7, sum);
  h[155] = ' ';
  return h;
}

// Pads to the next block edge and adds nothing when already aligned: 700 bytes get 324 zeros and
// end at 1024.
void Pad(std::string& out) {
  if (size_t rest = out.size() % kBlock) out.append(kBlock - rest, '\0');
}

// The length counts its own digits, so it is found by iteration. For key "path" with a 100-byte
// value the body is 107 bytes; the guess 108 gives 3 + 107 = 110, which then checks out, so the
// record starts "110 ".
std::string PaxRecord(const std::string& key, const std::string& value) {
  // "<length> key=value\n", the length counting itself.
  std::string body = " " + key + "=" + value + "\n";
  // The first guess assumes a one-digit length.
  size_t n = body.size() + 1;
  while (std::to_string(n).size() + body.size() != n) n = std::to_string(n).size() + body.size();
  return std::to_string(n) + body;
}

// A set high bit in the first byte marks a big-endian base-256 number with that bit masked off.
// Otherwise: leading spaces, octal digits, then only spaces or NULs; anything else clears *ok. *ok
// is only ever cleared, so a caller sets it once and checks several fields with it.
uint64_t ReadNumber(std::string_view field, bool* ok) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    // Base-256, for sizes beyond the octal field.
    uint64_t v = static_cast<unsigned char>(field[0]) & 0x7f;
    for (size_t i = 1; i < field.size(); i++) v = (v << 8) | static_cast<unsigned char>(field[i]);
    return v;
  }
  uint64_t v = 0;
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') i++;
  bool any = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; i++) {
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
    any = true;
  }
  for (; i < field.size(); i++) {
    if (field[i] != ' ' && field[i] != '\0') *ok = false;
  }
  if (!any && field.find_first_not_of(std::string_view(" \0", 2)) != std::string_view::npos) *ok = false;
  return v;
}

// Text up to the first NUL; a field filled to its width has none and is taken whole.
std::string Field(std::string_view block, size_t at, size_t width) {
  std::string_view f = block.substr(at, width);
  return std::string(f.substr(0, f.find('\0')));
}

// Strips any number of leading "./" ("././a" gives "a") and trailing slashes, but keeps a lone
// "/".
std::string Clean(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

}  // namespace

// Directories are written with a trailing slash. A name over 100 bytes is split at a slash into
// prefix and name; when no split fits, a pax header carrying the full path comes first and the
// ustar name keeps only its first 100 bytes. Long link targets get a linkpath record the same way.
// Two zero blocks close the archive.
std::string WriteTar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    std::string name = e.type == '5' ? e.name + "/" : e.name;
    std::string_view base = name, prefix;
    if (name.size() > 100) {
      // ustar splits a long name at a slash into prefix and name.
      size_t cut = name.find('/', name.size() > 101 ? name.size() - 101 : 0);
      // cut > 0 refuses a split at a leading slash, which would leave an empty prefix.
      if (cut != std::string::npos && cut <= 155 && name.size() - cut - 1 <= 100 && cut > 0) {
        prefix = std::string_view(name).substr(0, cut);
        base = std::string_view(name).substr(cut + 1);
      }
    }
    // When no split was made, base is still the whole name.
    bool pax_name = base.size() > 100, pax_link = e.link.size() > 100;
    if (pax_name || pax_link) {
      std::string records;
      if (pax_name) records += PaxRecord("path", name);
      if (pax_link) records += PaxRecord("linkpath", e.link);
      // The pax header is itself a header whose size is the records' length; its mode, owner and
      // time come from the entry.
      out += Header("PaxHeaders/entry", 'x', e, records.size(), "", "");
      out += records;
      Pad(out);
      if (pax_name) {
        // Readers that use the pax record take the full path from it; the cut ustar name is for
        // those that do not.
        base = std::string_view(name).substr(0, 100);
        prefix = {};
      }
    }
    // Only regular files carry data; directories and links are written with size 0 even when
    // content is set.
    uint64_t size = e.type == '0' ? e.content.size() : 0;
    out += Header(base, e.type, e, size, std::string_view(e.link).substr(0, 100), prefix);
    if (size > 0) {
      out += e.content;
      Pad(out);
    }
  }
  out.append(2 * kBlock, '\0');
  return out;
}

// Walks headers block by block: each checksum is verified, which also turns away bytes that are
// not tar, then the data is sliced and the offset moves past it rounded up to a block. 'L', 'K'
// and pax 'x' headers set the name or link of the next regular header only; 'g' headers are
// skipped. Reading ends at the first all-zero block or exactly at the end of the bytes.
bool ReadTar(std::string_view bytes, std::vector<TarEntry>* out, std::string* error) {
  std::string long_name, long_link;
  size_t at = 0;
  while (true) {
    if (at + kBlock > bytes.size()) {
      if (at == bytes.size()) return true;  // no end blocks: tolerated
      *error = "the archive ends inside a header";
      return false;
    }
    std::string_view block = bytes.substr(at, kBlock);
    if (block.find_first_not_of('\0') == std::string_view::npos) return true;
    unsigned sum = 0;
    // The checksum field counts as eight spaces, as Header computed it.
    for (size_t i = 0; i < kBlock; i++) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    bool ok = true;
    // ok is shared with the size read below; the mode and time reads further down may clear it
    // too, but it is not checked again.
    uint64_t stored = ReadNumber(block.substr(148, 8), &ok);
    if (!ok || stored != sum) {
      *error = "a header's checksum does not match: the bytes are not a tar archive";
      return false;
    }
    uint64_t size = ReadNumber(block.substr(124, 12), &ok);
    if (!ok) {
      *error = "a header's size is not a number";
      return false;
    }
    at += kBlock;
    // Comparing with the bytes left, rather than adding size to at, cannot overflow on a huge size
    // field.
    if (size > bytes.size() - at) {
      *error = "the archive ends inside an entry";
      return false;
    }
    std::string_view data = bytes.substr(at, size);
    // Rounded up to a block: size 0 adds 0, size 1 adds 512, size 513 adds 1024.
    at += (size + kBlock - 1) / kBlock * kBlock;
    char type = block[156];
    if (type == 'L' || type == 'K') {
      (type == 'L' ? long_name : long_link) = std::string(data.substr(0, data.find('\0')));
      continue;
    }
    if (type == 'g') continue;
    // Each record is "<len> key=value\n" with len counting the whole record; parsing stops at the
    // first malformed one.
    if (type == 'x') {
      for (size_t p = 0; p < data.size();) {
        size_t sp = data.find(' ', p);
        if (sp == std::string_view::npos) break;
        size_t len = std::strtoull(std::string(data.substr(p, sp - p)).c_str(), nullptr, 10);
        if (len == 0 || p + len > data.size()) break;
        // From after the space to before the newline: "12 path=abc\n" has p = 0, sp = 2, len = 12,
        // and gives the 8 bytes "path=abc".
        std::string_view rec = data.substr(sp + 1, len - (sp + 1 - p) - 1);
        size_t eq = rec.find('=');
        if (eq != std::string_view::npos) {
          if (rec.substr(0, eq) == "path") long_name = std::string(rec.substr(eq + 1));
          if (rec.substr(0, eq) == "linkpath") long_link = std::string(rec.substr(eq + 1));
        }
        p += len;
      }
      continue;
    }
    TarEntry e;
    std::string prefix = Field(block, 345, 155);
    std::string name = Field(block, 0, 100);
    if (!prefix.empty() && std::string_view(block.substr(257, 5)) == "ustar") name = prefix + "/" + name;
    // A GNU or pax long name overrides the header's name and prefix.
    if (!long_name.empty()) name = std::move(long_name);
    e.name = Clean(name);
    // An empty type byte is a regular file; a regular file whose raw name ends in "/" is a
    // directory, checked on name before Clean drops the slash.
    e.type = type == '\0' ? '0' : type;
    if (e.type == '0' && name.ends_with("/")) e.type = '5';
    e.mode = static_cast<int>(ReadNumber(block.substr(100, 8), &ok) & 07777);
    e.mtime = static_cast<int64_t>(ReadNumber(block.substr(136, 12), &ok));
    e.owner = Field(block, 265, 32);
    e.group = Field(block, 297, 32);
    // Long names and links are cleared after one entry, so they never leak into the next.
    e.link = long_link.empty() ? Field(block, 157, 100) : std::move(long_link);
    long_name.clear();
    long_link.clear();
    // Only regular ('0') and contiguous ('7') files keep their data.
    if (e.type == '0' || e.type == '7') e.content = std::string(data);
    out->push_back(std::move(e));
  }
}

// Compresses in a single deflate call with Z_FINISH into a buffer sized by deflateBound plus 32
// spare bytes; windowBits 15 + 16 asks for the gzip wrapper.
std::string Gzip(std::string_view bytes) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  out.resize(deflateBound(&z, bytes.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Inflates in 64 KiB rounds, appending each round's output to *out, which is not cleared first.
// windowBits 15 + 16 accepts gzip only, and reading stops at the end of the first member.
bool Gunzip(std::string_view bytes, std::string* out, std::string* error) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) {
    *error = "gzip cannot start";
    return false;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  char buf[1 << 16];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      *error = "the bytes are not gzip data";
      inflateEnd(&z);
      return false;
    }
    out->append(buf, sizeof buf - z.avail_out);
    // Input is used up and output room is left, yet the stream has not ended: no further call can
    // make progress, so the data was cut short.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      *error = "the gzip data ends early";
      inflateEnd(&z);
      return false;
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  return true;
}

}  // namespace kovra::fake

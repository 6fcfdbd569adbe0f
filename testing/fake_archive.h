// Tar and gzip bytes for the fake file service: the archives it reads out of
// a sandbox's tree and the archives it unpacks into one. Real formats, so
// that the system's tar reads what the fake writes and the other way round.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::fake {

struct TarEntry {
  // Relative, "/"-separated, without a trailing slash.
  std::string name;
  // '0' a file, '5' a directory, '2' a symbolic link; anything else as read.
  char type = '0';
  int mode = 0644;
  std::string owner;
  std::string group;
  int64_t mtime = 0;
  // The target of a link.
  std::string link;
  std::string content;
};

// A POSIX ustar archive of the entries; names too long for ustar get a pax
// header.
std::string WriteTar(const std::vector<TarEntry>& entries);

// The entries of a tar archive (ustar, pax or GNU long names); false with a
// reason when the bytes are not one.
bool ReadTar(std::string_view bytes, std::vector<TarEntry>* out, std::string* error);

// One gzip member of the bytes.
std::string Gzip(std::string_view bytes);
// The bytes of a gzip stream; false with a reason when it is not one.
bool Gunzip(std::string_view bytes, std::string* out, std::string* error);

}  // namespace kovra::fake

// Reading a local file that a flag names (--spec, --code-file,
// --public-key-file, --data-file): in blocks up to a bound, never trusting the
// size the file system reports (a device or a pipe says 0), so that a file
// too large or without end, such as /dev/zero, is refused by name instead of
// filling the memory, before anything is sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/io.h"

namespace kovra::cli {

// The most a file of text given by flag holds: a spec, code, public keys.
inline constexpr size_t flagFileLimit = size_t{16} << 20;
// The most a request body given by --data-file holds.
inline constexpr size_t dataFileLimit = size_t{256} << 20;

// The whole file at path into out. More than limit bytes is the usage error
// "--<flag>: the file is larger than <limit>"; a failure to open or read it
// is a plain error in the system's words ("open <path>: no such file or
// directory"), for the caller to word.
error readFlagFile(std::string_view flag, const std::string& path, size_t limit, std::string& out);

// The same for a flag's input read from a stream (standard input for "-"):
// more than limit bytes is the usage error "--<flag>: the input is larger
// than <limit>"; the stream's own failure comes back as it is.
error readFlagInput(std::string_view flag, Reader& in, size_t limit, std::string& out);

// "--<flag>: the file is not valid UTF-8 text" when text is not UTF-8 (a
// usage error, as for an argument that is not).
error checkFlagFileUTF8(std::string_view flag, std::string_view text);

}  // namespace kovra::cli

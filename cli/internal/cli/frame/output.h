// The output layer every command prints through: key/value rows and tables in
// aligned columns, the program's own records as JSON, raw process output, the
// next-page note of list commands, faint notes, and the rendering of a failed
// command on standard error.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/base/errors.h"
#include "cli/internal/base/io.h"

namespace kovra::cli {

struct App;

// One line of a text view.
struct row {
  std::string key;
  std::string value;
};

// The Stdout and Stderr hooks, or the process's own streams when unset.
Writer& appStdout(App& app);
Writer& appStderr(App& app);

// Tab-aligned columns: every cell ends at a tab, a column is as wide as its
// widest cell plus two spaces, cells are left-aligned and padded with spaces,
// and the last cell of a line (the text before its line break) belongs to no
// column and is not padded. A column runs over consecutive lines that have a
// cell in it; a line with fewer cells ends it. Widths count code points.
// Tabs and line breaks are the layout: every other control character reaches
// the writer as an escape (escapeControls), and the widths count the escaped
// text, so that no text in a table can drive the terminal. A line break
// inside a quoted value must still be escaped by the caller, or it ends the
// line (writeRows and writeTable do it).
class columnWriter {
 public:
  explicit columnWriter(Writer& out) : out_(out) {}
  // Buffers text; nothing reaches the writer before flush.
  void write(std::string_view text) { buf_.append(text); }
  // Aligns what was buffered and writes it in one piece.
  error flush();

 private:
  Writer& out_;
  std::string buf_;
};

// The aligned form of tab-separated text, its other bytes as they are
// (columnWriter escapes them first).
std::string alignColumns(std::string_view text);

// Writes each row as key, tab, value and line break through a column writer,
// with the control characters of keys and values escaped (escapeControls),
// line breaks included: one row is one line.
error writeRows(Writer& w, const std::vector<row>& rows);

// A table: the header cells in capitals, then one line per item, aligned,
// with the control characters of the items' cells escaped as in writeRows.
error writeTable(Writer& w, const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& items);

// Encodes a record as JSON: two spaces of indent per level, ": " after keys,
// {} and [] for empty containers, "<", ">" and "&" as they are, control
// characters escaped, invalid UTF-8 replaced, and a final line break.
// Members keep the record's order (insertion order for ordered_json, key order
// for json). A number that JSON cannot hold (NaN, infinity) is an error.
error encodeJSON(const nlohmann::ordered_json& record, std::string& out);
error encodeJSON(const nlohmann::json& record, std::string& out);

// encodeJSON, then one write of the text; nothing is written on an encoding
// error.
error writeJSON(Writer& w, const nlohmann::ordered_json& record);
error writeJSON(Writer& w, const nlohmann::json& record);

// In JSON mode the record as JSON, else the rows, to the Stdout hook.
error write(App& app, const nlohmann::ordered_json& record, const std::vector<row>& rows);

// A process output chunk: its bytes unchanged to the Stderr hook for the
// standard-error stream (2), else to the Stdout hook.
error writeChunk(App& app, int stream, std::string_view data);

// The note of a list that has more pages, on the Stderr hook, the token's
// control characters escaped; nothing for an empty token.
error nextPageHint(App& app, const std::string& token);

// The text shown faint when standard error is a terminal, NO_COLOR is empty
// and TERM is not "dumb"; else unchanged.
std::string dim(App& app, const std::string& text);

// Renders a failed command in the mode ("json" or "text"): the JSON error
// envelope, or the "Error: " line with the detail rows and hints of a service
// error, their control characters escaped. organization is the run's organization, for the sign-in hint.
error renderErrorIn(Writer& w, const std::string& mode, const error& err, const std::string& organization);

}  // namespace kovra::cli

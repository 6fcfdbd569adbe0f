// Writes, as C++ source, the completion scripts of the program's command tree
// for every shell the completion command knows. The build links that source
// into the program, so `completion <shell>` prints a finished script instead
// of building the whole tree to make it.
//
//   kovra-completion-scripts OUTPUT.cc
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/root.h"

namespace {

// text as a C++ string literal, one source line per line of text.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n\"\n    \"";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += ch;
    } else if (c == '?') {
      out += "\\?";  // no trigraph can form
    } else if (c < 0x20 || c >= 0x7F) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kovra-completion-scripts OUTPUT.cc\n");
    return 2;
  }
  kovra::cli::App app;
  kovra::StringWriter discard;
  app.env.Stdout = &discard;
  auto root = kovra::cli::rootCommand(app);
  std::string source =
      "// Made by kovra-completion-scripts from the command tree when the program was built.\n"
      "#include <string_view>\n\n"
      "namespace kovra::cli {\n\n"
      "std::string_view prebuiltCompletionScript(std::string_view shell) {\n";
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    source += "  if (shell == \"" + std::string(shell) + "\") {\n";
    source += "    static constexpr char script[] =\n    " + literal(root->completionScript(shell)) + ";\n";
    source += "    return {script, sizeof script - 1};\n  }\n";
  }
  source += "  return {};\n}\n\n}  // namespace kovra::cli\n";

  // Through a temporary file and a rename, so an interrupted build leaves no
  // half-written source behind.
  std::string path = argv[1];
  std::string temporary = path + ".tmp";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (f == nullptr) {
    std::perror(temporary.c_str());
    return 1;
  }
  bool ok = std::fwrite(source.data(), 1, source.size(), f) == source.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::perror(path.c_str());
    std::remove(temporary.c_str());
    return 1;
  }
  return 0;
}

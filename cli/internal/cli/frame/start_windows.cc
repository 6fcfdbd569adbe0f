// The start check of a console program on Windows: started from the desktop
// (its parent is the file explorer) rather than from a console, it says so,
// waits five seconds and ends. Built only for Windows.
#ifdef _WIN32

// windows.h comes first, in a block of its own: tlhelp32.h uses its types.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdlib>
#include <string>

#include "cli/internal/base/io.h"

namespace kovra::cli {
namespace {

std::string parentExecutableName() {
  DWORD self = GetCurrentProcessId();
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return "";
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  if (Process32First(snap, &entry)) {
    do {
      if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    } while (Process32Next(snap, &entry));
  }
  std::string name;
  if (parent != 0 && Process32First(snap, &entry)) {
    do {
      if (entry.th32ProcessID == parent) name = entry.szExeFile;
    } while (Process32Next(snap, &entry));
  }
  CloseHandle(snap);
  return name;
}

}  // namespace

void checkStartedFromDesktop(Writer& out) {
  if (parentExecutableName() != "explorer.exe") return;
  (void)out.write("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
  Sleep(5000);
  std::exit(1);
}

}  // namespace kovra::cli

#endif

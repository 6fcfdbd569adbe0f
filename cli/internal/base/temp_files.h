// Temporary files that must not outlive the program: while one is marked,
// every signal whose default action ends the program (HUP, INT, QUIT, TERM,
// ALRM, USR1, USR2, XCPU, XFSZ, VTALRM, PROF) removes every marked file
// before it ends the program, and the program still ends by that signal (its
// exit status says so).
//
// The handlers are installed when the first file is marked and the previous
// ones put back when the last mark goes. A handler that was there before
// (a command that watches interrupts itself and ends in order) is called
// first; the files are removed only when the signal is going to end the
// program once the handler returns, so that a command that goes on can
// still finish or remove its files itself. A signal the program ignores
// stays ignored.
#pragma once

#include <string>

namespace kovra {

class TemporaryFileMark {
 public:
  TemporaryFileMark() = default;
  ~TemporaryFileMark() { clear(); }
  TemporaryFileMark(const TemporaryFileMark&) = delete;
  TemporaryFileMark& operator=(const TemporaryFileMark&) = delete;

  // Marks path, a file this process has just created and holds open on fd:
  // a signal that ends the program removes it, as long as path still names
  // that file. A path too long to hold, or more files than the fixed table
  // holds, leave the file unmarked.
  void set(const std::string& path, int fd);
  // Removes the mark: the file has been renamed into place or removed.
  void clear();

 private:
  int slot_ = -1;
};

}  // namespace kovra

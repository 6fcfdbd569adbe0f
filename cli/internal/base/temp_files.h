// Temporary files that must not outlive the program: while one is marked,
// every signal that another process may send and whose default action ends
// the program (HUP, INT, QUIT, TERM, ALRM, USR1, USR2, XCPU, XFSZ, VTALRM,
// PROF, PWR, STKFLT, IO, SYS, TRAP, ABRT and the real-time signals) removes
// every marked file before it ends the program, and the program still ends
// by that signal (its exit status says so).
//
// The handlers are installed when the first file is marked and the previous
// ones put back when the last mark goes. A handler that was there before
// (a command that watches interrupts itself and ends in order) is called
// first; the files are removed only when the signal is going to end the
// program once the handler returns, so that a command that goes on can
// still finish or remove its files itself. A signal the program ignores
// stays ignored. A signal that ends the program the default way and comes
// on another thread is passed on to the main thread, so that it never comes
// while that thread makes or removes a marked file (see create and remove).
#pragma once

#include <signal.h>

#include <functional>
#include <string>
#include <utility>

namespace kovra {

// Holds the ending signals on the calling thread for its life: one that
// comes meanwhile, on this thread or passed on to it, takes effect once it
// is gone. For a short local step that must not be cut in two.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

class TemporaryFileMark {
 public:
  TemporaryFileMark() = default;
  ~TemporaryFileMark() { clear(); }
  TemporaryFileMark(const TemporaryFileMark&) = delete;
  TemporaryFileMark& operator=(const TemporaryFileMark&) = delete;
  TemporaryFileMark(TemporaryFileMark&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}
  TemporaryFileMark& operator=(TemporaryFileMark&& other) noexcept {
    if (this != &other) {
      clear();
      slot_ = std::exchange(other.slot_, -1);
    }
    return *this;
  }

  // Marks path, a file this process has just created and holds open on fd:
  // a signal that ends the program removes it, as long as path still names
  // that file. A path too long to hold, or more files than the fixed table
  // holds, leave the file unmarked.
  void set(const std::string& path, int fd);

  // Makes a file and marks it as one step, so that no ending signal finds
  // the file made and not yet marked, on any thread. make gets path (a
  // template it may fill in, as mkostemp does) and gives a descriptor open
  // on the file it made, or -1 with errno set; it runs with the ending
  // signals blocked on this thread, and a signal taken meanwhile on another
  // thread waits for it (make must not wait for another thread). On
  // success path becomes the file's name. With unwritten (a file left as
  // made, such as a lock), a signal also checks that the file's modification
  // time is still the one it was made with. Gives what make gave, errno
  // kept; a path too long to hold, or more files than the table holds, leave
  // the file unmarked.
  int create(std::string& path, const std::function<int(char* path)>& make, bool unwritten = false);

  // Runs removeFile, which removes the marked file when it still is the one
  // made, and removes the mark, as one step: a signal taken meanwhile
  // neither leaves the file nor removes another file made at that name
  // since, which may have the same inode. removeFile must not wait for another
  // thread.
  void remove(const std::function<void()>& removeFile);

  // Removes the mark: the file has been renamed into place or removed.
  void clear();

 private:
  int slot_ = -1;
};

}  // namespace kovra

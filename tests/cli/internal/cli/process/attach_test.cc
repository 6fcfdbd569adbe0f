// The pieces of an attach that need no service: the "~." scanner across
// blocks, the console's size as sent, and the detach note.
#include "cli/internal/cli/process/attach.h"

#include <gtest/gtest.h>

#include "cli/internal/cli/frame/terminal.h"
#include "kovra/sandbox/v1/process_service.pb.h"

namespace kovra::cli {
namespace {

struct scanned {
  std::string out;
  bool detached = false;
};

// Scans the blocks in turn with one scanner, stopping at the escape.
scanned scanBlocks(const std::vector<std::string>& blocks) {
  escapeScanner s;
  scanned r;
  for (const auto& b : blocks) {
    if (s.scan(b, r.out)) {
      r.detached = true;
      break;
    }
  }
  return r;
}

TEST(EscapeScanner, DetachesOnlyOnTildeDotAtALineStart) {
  struct Case {
    std::vector<std::string> blocks;
    std::string out;
    bool detached;
  } cases[] = {
      {{"~."}, "", true},        {{"ab~.cd"}, "ab~.cd", false}, {{"ls\r~.rest"}, "ls\r", true},
      {{"x\n~.y"}, "x\n", true}, {{"~~."}, "~.", false},        {{"~a"}, "~a", false},
      {{"~\r~."}, "~\r", true},  {{"ab~"}, "ab~", false},       {{"~", "."}, "", true},
      {{"~", "b"}, "~b", false}, {{"\r~"}, "\r", false},  // a tilde held when input ends is never sent
      {{"\x03"}, "\x03", false},
  };
  for (const auto& c : cases) {
    auto r = scanBlocks(c.blocks);
    EXPECT_EQ(r.out, c.out) << c.blocks[0];
    EXPECT_EQ(r.detached, c.detached) << c.blocks[0];
  }
}

class fixedTerminal final : public Terminal {
 public:
  fixedTerminal(int c, int r, bool fail = false) : c_(c), r_(r), fail_(fail) {}
  error MakeRaw(std::function<void()>& restore) override { return nullptr; }
  ResizeTicks Resized() override { return {}; }
  error Size(int& columns, int& rows) override {
    if (fail_) return newError("no size");
    columns = c_;
    rows = r_;
    return nullptr;
  }

 private:
  int c_, r_;
  bool fail_;
};

TEST(TerminalSize, CapsEachSideAndRefusesNone) {
  int c = 0, r = 0;
  fixedTerminal big(2000, 50);
  ASSERT_TRUE(terminalSize(big, c, r));
  EXPECT_EQ(c, 1000);
  EXPECT_EQ(r, 50);
  fixedTerminal zero(0, 24), failing(80, 24, true);
  EXPECT_FALSE(terminalSize(zero, c, r));
  EXPECT_FALSE(terminalSize(failing, c, r));
}

}  // namespace
}  // namespace kovra::cli

/*
 * Tests RunOutput, which keeps each run's output per attempt and across both streams, and serves
 * it in pieces by cursor. A cursor is an offset into the attempt's combined output. With piece
 * size 4, "abc" from stdout plus "de" from stderr gives "abc" and "d" (4 bytes) and cursor "o4",
 * then "e". Once an attempt has ended, a read at its end also carries the exit. Read returns false
 * for a name it doesn't hold. For a cursor past the end it returns true with INVALID_ARGUMENT.
 */
#include "testing/fake_run_output.h"

#include <gtest/gtest.h>

namespace kovra::fake {
namespace {

namespace wv1 = kovra::workloads::v1;
namespace sv1 = kovra::sandbox::v1;

const std::string run = "organizations/acme/projects/p1/jobs/j1/runs/r1";

// This expects RunOutput to own the run and to succeed. The answer is returned for the caller to
// check.
wv1::ReadRunOutputResponse read(RunOutput& out, const std::string& cursor, int attempt = 0) {
  wv1::ReadRunOutputRequest req;
  req.set_name(run);
  req.set_attempt(attempt);
  req.set_cursor(cursor);
  wv1::ReadRunOutputResponse answer;
  grpc::Status status;
  EXPECT_TRUE(out.Read(req, &answer, &status));
  EXPECT_TRUE(status.ok()) << status.error_message();
  return answer;
}

TEST(FakeRunOutput, ReadsPiecesByCursorAcrossStreamsAndEndsWithTheExit) {
  RunOutput out;
  out.SetPieceSize(4);
  out.Append(run, 1, sv1::PROCESS_OUTPUT_STREAM_STDOUT, "abc");
  out.Append(run, 1, sv1::PROCESS_OUTPUT_STREAM_STDERR, "de");
  auto a = read(out, "");
  ASSERT_EQ(a.chunks_size(), 2);
  EXPECT_EQ(a.chunks(0).data(), "abc");
  EXPECT_EQ(a.chunks(1).stream(), sv1::PROCESS_OUTPUT_STREAM_STDERR);
  EXPECT_EQ(a.chunks(1).data(), "d");
  EXPECT_EQ(a.next_cursor(), "o4");
  a = read(out, "o4");
  EXPECT_EQ(a.chunks(0).data(), "e");
  EXPECT_FALSE(a.has_exit());
  // Nothing new: the same cursor back, no exit while the attempt runs.
  a = read(out, "o5");
  EXPECT_EQ(a.chunks_size(), 0);
  EXPECT_EQ(a.next_cursor(), "o5");
  EXPECT_FALSE(a.has_exit());

  sv1::ProcessExit exit;
  exit.set_code(2);
  out.End(run, 1, exit);
  out.Append(run, 2, sv1::PROCESS_OUTPUT_STREAM_STDOUT, "second");
  EXPECT_EQ(read(out, "o5", 1).exit().code(), 2);
  // Attempt 0 is the latest.
  EXPECT_EQ(read(out, "", 0).chunks(0).data(), "seco");

  wv1::ReadRunOutputRequest bad;
  bad.set_name(run);
  bad.set_cursor("o99");
  wv1::ReadRunOutputResponse answer;
  grpc::Status status;
  // A cursor beyond the 5 bytes of attempt 2's... beyond the end of output is refused through the
  // status, yet the read is still handled.
  EXPECT_TRUE(out.Read(bad, &answer, &status));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  bad.set_name(run + "x");
  EXPECT_FALSE(out.Read(bad, &answer, &status));
}

}  // namespace
}  // namespace kovra::fake

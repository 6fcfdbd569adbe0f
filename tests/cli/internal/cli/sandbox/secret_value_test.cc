#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cli/internal/base/io.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/sandbox/secret.h"
#include "cli/internal/config/error.h"

namespace kovra::cli {
namespace {

// Serves bytes without end, or fails after a number of them, counting what
// it handed out.
class countingReader final : public Reader {
 public:
  explicit countingReader(size_t failAfter = 0) : failAfter_(failAfter) {}
  size_t read(char* buf, size_t n, error& err) override {
    if (failAfter_ != 0 && served >= failAfter_) {
      err = newError("read: boom");
      return 0;
    }
    if (n > 1000) n = 1000;  // short reads, as a pipe gives them
    for (size_t i = 0; i < n; i++) buf[i] = 'x';
    served += n;
    return n;
  }
  size_t served = 0;

 private:
  size_t failAfter_;
};

struct fixture {
  App app;
  StringWriter err;
  fixture(Reader& in) {
    app.env.Stdin = &in;
    app.env.StdinIsTerminal = [] { return false; };
    app.env.Stderr = &err;
  }
};

TEST(SecretValue, AnEndlessInputIsRefusedAfterOneByteMoreThanTheLargest) {
  countingReader in;
  fixture f(in);
  secretValue v;
  error e = readSecretValue(f.app, "-", "kovra secret create <secret-id>", v);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(), "The value on stdin is larger than 64 KiB, the most a secret's version holds.");
  EXPECT_EQ(in.served, secretValueLimit + 1);
  EXPECT_TRUE(v.bytes.empty());
}

TEST(SecretValue, AFailedReadKeepsNothing) {
  countingReader in(3000);
  fixture f(in);
  secretValue v;
  error e = readSecretValue(f.app, "", "kovra secret create <secret-id>", v);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message(), "Cannot read the value on stdin: read: boom.");
  EXPECT_TRUE(v.bytes.empty());
  EXPECT_EQ(f.err.text, "");
}

// A create or an add that its flags refuse consumes nothing of stdin: the
// value piped to it is not read, let alone sent.
TEST(SecretValue, ARefusedCommandReadsNoValue) {
  struct Case {
    std::string name;
    std::function<error(App&)> run;
    std::string message;  // empty: any usage error
  } cases[] = {
      {"create with a bad label",
       [](App& a) {
         secretCreateOptions o;
         o.labels = {"team"};
         return secretCreate(a, o);
       },
       ""},
      {"create with --no-value and --value-file",
       [](App& a) {
         secretCreateOptions o;
         o.noValue = true;
         o.valueFile = "-";
         return secretCreate(a, o);
       },
       "--no-value and --value-file exclude each other"},
      {"version add with a bad label",
       [](App& a) {
         secretVersionAddOptions o;
         o.secret = "s1";
         o.labels = {"=ml"};
         return secretVersionAdd(a, o);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    countingReader in;
    fixture f(in);
    error e = c.run(f.app);
    ASSERT_NE(e, nullptr);
    auto* usage = find<config::Error>(e);
    EXPECT_TRUE(usage != nullptr && usage->Usage) << e->message();
    if (!c.message.empty()) {
      EXPECT_EQ(e->message(), c.message);
    }
    EXPECT_EQ(in.served, 0u);
  }
}

TEST(SecretValue, WipeZeroesTheBufferInPlace) {
  secretValue v;
  v.bytes.reserve(secretValueLimit + 1);
  v.bytes = "s3cret";
  const char* data = v.bytes.data();
  v.wipe();
  EXPECT_TRUE(v.bytes.empty());
  // The buffer is kept, so the bytes it held can be looked at.
  ASSERT_EQ(v.bytes.data(), data);
  for (size_t i = 0; i < 6; i++) EXPECT_EQ(data[i], '\0') << i;
}

}  // namespace
}  // namespace kovra::cli

// Random-input drivers of the text views over what a service answers:
// names, hostnames, labels, messages and addresses holding control bytes and
// invalid UTF-8, and times and durations at and past the ends of what can be
// written. For each input a view is written in text and in JSON mode, and
// the driver checks that
//   - no byte of the text reaches the terminal as a control (a C0 control
//     other than the layout's TAB and LF, DEL, a C1 control, or a byte 0x80
//     to 0x9F outside UTF-8);
//   - the text has as many lines as the same view of plain values, so no
//     value printed a row of its own;
//   - a time or duration JSON mode refuses is refused in text with the same
//     message before anything is written, and text refuses nothing else
//     but durations too long for it.
// Like the drivers of the parsers, each target first runs the inputs kept
// under tests/fuzz/regressions/<target>/, then a bounded number of seeded
// inputs (KOVRA_FUZZ_RUNS, default 4000; KOVRA_FUZZ_SEED). The sanitizer
// build turns memory and undefined-behaviour faults into crashes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/internal/base/io.h"
#include "cli/internal/base/text.h"
#include "cli/internal/cli/events/events_output.h"
#include "cli/internal/cli/frame/app.h"
#include "cli/internal/cli/frame/operation.h"
#include "cli/internal/cli/frame/output.h"
#include "cli/internal/cli/process/process.h"
#include "cli/internal/cli/sandbox/sandbox.h"
#include "cli/internal/cli/sandbox/sandbox_manage.h"
#include "cli/internal/cli/workloads/kinds_output.h"
#include "cli/internal/client/errors.h"
#include "google/longrunning/operations.pb.h"
#include "kovra/events/v1/event_service.pb.h"
#include "kovra/events/v1/webhook_service.pb.h"
#include "kovra/sandbox/v1/operation.pb.h"
#include "kovra/sandbox/v1/process_service.pb.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"
#include "kovra/workloads/v1/agent_service.pb.h"
#include "tests/fuzz/fuzz_support.h"

namespace kovra::cli {
namespace {

namespace fs = std::filesystem;
namespace sv1 = kovra::sandbox::v1;
namespace ev1 = kovra::events::v1;
namespace wv1 = kovra::workloads::v1;

using fuzz::runsPerTarget;
using fuzz::seed;

// What one input gives the views: texts and the parts of times and
// durations.
struct sample {
  std::vector<std::string> texts;
  std::vector<int64_t> seconds;
  std::vector<int32_t> nanos;

  const std::string& text(size_t i) const { return texts[i % texts.size()]; }
  int64_t second(size_t i) const { return seconds[i % seconds.size()]; }
  int32_t nano(size_t i) const { return nanos[i % nanos.size()]; }

  // The same input with every non-empty text replaced by a plain word of its
  // own: the views show the same rows of it.
  sample plain() const {
    sample out = *this;
    for (size_t i = 0; i < out.texts.size(); i++)
      if (!out.texts[i].empty()) out.texts[i] = "v" + std::to_string(i);
    return out;
  }
};

// Service texts: hostile seeds mutated by flips, inserted control bytes and
// splices.
const std::vector<std::string>& textSeeds() {
  static const std::vector<std::string> seeds = {
      "",
      "sandbox-1",
      "projects/p/sandboxes/s1",
      "\x1b]0;owned\x07",
      "\x1b[2J\x1b[H",
      "a\r\nstate  DELETED",
      "tab\there",
      "csi\xc2\x9b"
      "2J",
      "\x9b\x80\x9f",
      "bad\xff\xc3",
      "caf\xc3\xa9 \xe2\x82\xac",
      std::string("nul\0x", 5),
      "\x7f\x08\x0b\x0c",
      "https://example.com/h?q=\x1b[31m",
  };
  return seeds;
}

const std::vector<int64_t>& secondSeeds() {
  static const std::vector<int64_t> seeds = {
      0,
      1767225600,
      -1,
      -62135596800,
      -62135596801,
      253402300799,
      253402300800,
      9223372035,
      9223372036,
      315576000000,
      315576000001,
      std::numeric_limits<int64_t>::max(),
      std::numeric_limits<int64_t>::min(),
  };
  return seeds;
}

const std::vector<int32_t>& nanoSeeds() {
  static const std::vector<int32_t> seeds = {0,
                                             1,
                                             500000000,
                                             999999999,
                                             1000000000,
                                             -1,
                                             -999999999,
                                             std::numeric_limits<int32_t>::max(),
                                             std::numeric_limits<int32_t>::min()};
  return seeds;
}

class sampler {
 public:
  sampler() : rng_(seed()) {}

  sample next() {
    sample s;
    for (int i = 0; i < 12; i++) s.texts.push_back(text());
    for (int i = 0; i < 8; i++) s.seconds.push_back(second());
    for (int i = 0; i < 8; i++) s.nanos.push_back(nano());
    return s;
  }

 private:
  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string text() {
    const auto& seeds = textSeeds();
    std::string s = seeds[pick(seeds.size())];
    for (int k = 0, edits = static_cast<int>(pick(5)); k < edits; k++) {
      size_t at = pick(s.size() + 1);
      switch (pick(4)) {
        case 0: s.insert(at, 1, static_cast<char>(pick(256))); break;
        case 1: s.insert(at, 1, static_cast<char>(pick(0x20))); break;
        case 2:
          if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
          break;
        case 3: s.insert(at, seeds[pick(seeds.size())]); break;
      }
    }
    return s;
  }

  // Mostly plain times, so that most inputs reach the rows.
  int64_t second() {
    const auto& seeds = secondSeeds();
    if (pick(4) != 0) return 1767225600 + static_cast<int64_t>(pick(100000));
    int64_t v = seeds[pick(seeds.size())];
    switch (pick(3)) {
      case 0: return v;
      case 1: return v == std::numeric_limits<int64_t>::max() ? v : v + 1;
      default: return v == std::numeric_limits<int64_t>::min() ? v : v - 1;
    }
  }

  int32_t nano() {
    const auto& seeds = nanoSeeds();
    if (pick(4) != 0) return static_cast<int32_t>(pick(1000000000));
    return seeds[pick(seeds.size())];
  }

  std::mt19937_64 rng_;
};

// The inputs once found to break a target, kept as files: texts one per
// line.
std::vector<sample> regressions(const std::string& target) {
  std::vector<sample> out;
  fs::path dir = fs::path(KOVRA_SOURCE_DIR) / "tests" / "fuzz" / "regressions" / target;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    sample s;
    for (std::string line; std::getline(in, line);) s.texts.push_back(line);
    if (s.texts.empty()) s.texts.push_back("");
    s.seconds = secondSeeds();
    s.nanos = nanoSeeds();
    out.push_back(std::move(s));
  }
  return out;
}

// The offset of the first byte that would reach a terminal as a control, or
// npos.
size_t controlAt(std::string_view out) {
  auto byte = [&](size_t k) { return k < out.size() ? static_cast<unsigned char>(out[k]) : 0u; };
  auto cont = [&](size_t k) { return byte(k) >= 0x80 && byte(k) <= 0xBF; };
  for (size_t i = 0; i < out.size();) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) return i;
      i++;
      continue;
    }
    size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      n = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      n = 4;
    }
    if (n == 0) {
      if (c <= 0x9F) return i;  // a bare C1 byte
      i++;
      continue;
    }
    if (c == 0xC2 && byte(i + 1) <= 0x9F) return i;  // U+0080 to U+009F
    i += n;
  }
  return std::string_view::npos;
}

size_t lineCount(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

bool timeFault(const std::string& message) {
  return message.find("timestamp's") != std::string::npos || message.find("duration's") != std::string::npos;
}

// One view run in a mode: what it wrote and its error.
struct written {
  std::string out, err;
  error failure;
};

using view = std::function<error(App&, const sample&)>;

written render(const view& v, const sample& s, const std::string& mode) {
  App app;
  StringWriter out, err;
  app.env.Stdout = &out;
  app.env.Stderr = &err;
  app.output = mode;
  written w;
  w.failure = v(app, s);
  w.out = out.text;
  w.err = err.text;
  return w;
}

void check(const std::string& target, const view& v, const sample& s) {
  written text = render(v, s, "text");
  written json = render(v, s, "json");
  for (const std::string* stream : {&text.out, &text.err}) {
    size_t at = controlAt(*stream);
    ASSERT_EQ(at, std::string_view::npos) << target << ": a control byte at " << at << " of " << quote(*stream);
  }
  std::string textMessage = text.failure ? text.failure->message() : "";
  std::string jsonMessage = json.failure ? json.failure->message() : "";
  if (timeFault(jsonMessage)) {
    // Refused as JSON mode refuses it, before anything is written.
    EXPECT_EQ(textMessage, jsonMessage) << target;
    EXPECT_EQ(text.out, "") << target;
    return;
  }
  if (text.failure) {
    ASSERT_TRUE(timeFault(textMessage)) << target << ": " << textMessage;
    EXPECT_EQ(text.out, "") << target;
    // JSON mode refused something else first, or the duration is one only
    // text cannot write.
    if (!json.failure) {
      EXPECT_NE(textMessage.find(" as text ("), std::string::npos) << target << ": " << textMessage;
    }
    return;
  }
  written plain = render(v, s.plain(), "text");
  // Plain texts can make a time readable that bad UTF-8 hid (an Any that
  // does not decode): then there is nothing to compare.
  if (plain.failure) {
    ASSERT_TRUE(timeFault(plain.failure->message())) << target << ": " << plain.failure->message();
    return;
  }
  EXPECT_EQ(lineCount(text.out), lineCount(plain.out)) << target << ": " << quote(text.out);
  EXPECT_EQ(lineCount(text.err), lineCount(plain.err)) << target << ": " << quote(text.err);
}

void drive(const std::string& target, const view& v) {
  for (const auto& s : regressions(target)) {
    check(target, v, s);
    if (::testing::Test::HasFatalFailure()) return;
  }
  sampler gen;
  for (int i = 0, n = runsPerTarget(); i < n; i++) {
    check(target, v, gen.next());
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// The text with each byte outside UTF-8 made a "?": a message packed in an
// Any with such a string does not decode again, and shows nothing.
std::string validOnly(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    while (n <= 4 && i + n <= s.size() && !validUTF8(std::string_view(s).substr(i, n))) n++;
    if (n <= 4 && i + n <= s.size()) {
      out.append(s, i, n);
      i += n;
    } else {
      out += '?';
      i++;
    }
  }
  return out;
}

void setTime(google::protobuf::Timestamp* t, const sample& s, size_t i) {
  t->set_seconds(s.second(i));
  t->set_nanos(s.nano(i));
}

void setDuration(google::protobuf::Duration* d, const sample& s, size_t i) {
  d->set_seconds(s.second(i));
  d->set_nanos(s.nano(i));
}

sv1::Sandbox sandboxOf(const sample& s) {
  sv1::Sandbox sb;
  sb.set_name(s.text(0));
  sb.set_hostname(s.text(1));
  sb.set_state_message(s.text(2));
  (*sb.mutable_labels())[s.text(3)] = s.text(4);
  (*sb.mutable_env())[s.text(5)] = s.text(6);
  sb.set_owner(s.text(7));
  sb.mutable_placement()->set_zone(s.text(8));
  sb.set_etag(s.text(9));
  setTime(sb.mutable_create_time(), s, 0);
  setTime(sb.mutable_expire_time(), s, 1);
  setDuration(sb.mutable_lifecycle()->mutable_timeout()->mutable_duration(), s, 2);
  setDuration(sb.mutable_lifecycle()->mutable_stopped_retention(), s, 3);
  return sb;
}

TEST(ViewsFuzz, SandboxRowsAndTable) {
  drive("views_sandbox", [](App& app, const sample& s) { return writeSandbox(app, sandboxOf(s)); });
  drive("views_sandbox_list", [](App& app, const sample& s) {
    sv1::ListSandboxesResponse list;
    *list.add_sandboxes() = sandboxOf(s);
    sv1::Sandbox other = sandboxOf(s);
    other.set_name(s.text(10));
    *list.add_sandboxes() = other;
    list.set_next_page_token(s.text(11));
    return writeSandboxList(app, list, true);
  });
}

ev1::Event eventOf(const sample& s) {
  ev1::Event e;
  e.set_name(s.text(0));
  e.set_type(s.text(1));
  e.set_subject(s.text(2));
  e.set_source(s.text(3));
  e.set_trace_parent(s.text(4));
  setTime(e.mutable_event_time(), s, 0);
  return e;
}

ev1::Webhook webhookOf(const sample& s) {
  ev1::Webhook w;
  w.set_name(s.text(5));
  w.set_uri(s.text(6));
  w.add_event_types(s.text(7));
  w.set_description(s.text(8));
  (*w.mutable_labels())[s.text(9)] = s.text(10);
  w.mutable_creator()->set_subject(s.text(11));
  setTime(w.mutable_create_time(), s, 1);
  setTime(w.mutable_update_time(), s, 2);
  return w;
}

TEST(ViewsFuzz, EventsAndWebhooks) {
  drive("views_event", [](App& app, const sample& s) { return writeEvent(app, eventOf(s)); });
  drive("views_event_list", [](App& app, const sample& s) {
    ev1::ListEventsResponse list;
    *list.add_events() = eventOf(s);
    list.set_next_page_token(s.text(5));
    return writeEventList(app, list);
  });
  drive("views_webhook", [](App& app, const sample& s) { return writeWebhookWithSecret(app, webhookOf(s)); });
  drive("views_webhook_list", [](App& app, const sample& s) {
    // The table shows no time, so it has none to refuse.
    ev1::ListWebhooksResponse list;
    ev1::Webhook w = webhookOf(s);
    w.clear_create_time();
    w.clear_update_time();
    *list.add_webhooks() = w;
    list.set_next_page_token(s.text(0));
    return writeWebhookList(app, list);
  });
}

TEST(ViewsFuzz, AgentsProcessesAndOperations) {
  drive("views_agent", [](App& app, const sample& s) {
    wv1::Agent a;
    a.set_name(s.text(0));
    a.set_uri(s.text(1));
    a.set_latest_revision(s.text(2));
    (*a.mutable_labels())[s.text(3)] = s.text(4);
    a.set_etag(s.text(5));
    setTime(a.mutable_create_time(), s, 0);
    setTime(a.mutable_update_time(), s, 1);
    return writeAgent(app, a);
  });
  drive("views_process", [](App& app, const sample& s) {
    sv1::Process p;
    p.set_name(s.text(0));
    p.set_state_message(s.text(1));
    p.add_argv(s.text(2));
    p.add_argv(s.text(3));
    p.set_working_directory(s.text(4));
    p.set_user(s.text(5));
    p.add_env_keys(s.text(6));
    (*p.mutable_labels())[s.text(7)] = s.text(8);
    setDuration(p.mutable_timeout(), s, 0);
    setTime(p.mutable_create_time(), s, 1);
    setTime(p.mutable_end_time(), s, 2);
    return writeProcess(app, p);
  });
  drive("views_operation", [](App& app, const sample& s) {
    sv1::OperationMetadata m;
    m.set_verb(validOnly(s.text(0)));
    m.set_target(validOnly(s.text(1)));
    setTime(m.mutable_create_time(), s, 0);
    setTime(m.mutable_end_time(), s, 1);
    google::longrunning::Operation op;
    op.set_name(s.text(2));
    op.mutable_metadata()->PackFrom(m);
    return writeOperation(app, op);
  });
}

TEST(ViewsFuzz, ErrorsAndNotes) {
  drive("views_error", [](App& app, const sample& s) -> error {
    auto e = std::make_shared<client::APIError>(client::codes::FAILED_PRECONDITION, s.text(0), s.text(1));
    e->Domain = s.text(2);
    e->Metadata = {{s.text(3), s.text(4)}};
    e->FieldViolations = {{s.text(5), s.text(6), ""}};
    e->Links = {{s.text(7), s.text(8)}};
    e->SessionID = s.text(9);
    // The error line and its rows, as the run renders a failed command.
    if (error err =
            renderErrorIn(appStderr(app), app.output, wrapError("getting " + s.text(10) + ": " + e->message(), e), ""))
      return err;
    return nextPageHint(app, s.text(11));
  });
}

}  // namespace
}  // namespace kovra::cli

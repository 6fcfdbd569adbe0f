// The pure pieces of the port and ssh commands: port numbers, the ssh
// argument list, its ProxyCommand and the words ssh reads.
#include <gtest/gtest.h>

#include "cli/internal/cli/process/port.h"
#include "cli/internal/cli/process/ssh.h"
#include "kovra/sandbox/v1/sandbox_service.pb.h"
#include "kovra/sandbox/v1/ssh_access_service.pb.h"

namespace kovra::cli {
namespace {

namespace sv1 = kovra::sandbox::v1;

// Only plain decimal text is accepted: a leading plus and leading zeros are allowed, but trailing
// blanks, hex and out-of-range values are refused. A value too long to fit an int is refused
// rather than wrapped.
TEST(PortNumber, TakesADecimalNumberFromOneTo65535) {
  struct Case {
    std::string text;
    // Using 0 to mark a refusal is safe because 0 itself is never an accepted port.
    int want;  // 0: refused
  } cases[] = {{"8080", 8080}, {"+8080", 8080}, {"08080", 8080}, {"1", 1},          {"65535", 65535},
               {"0", 0},       {"65536", 0},    {"-1", 0},       {"http", 0},       {"", 0},
               {"8080 ", 0},   {"0x50", 0},     {"+", 0},        {"99999999999", 0}};
  for (const auto& c : cases) {
    int got = 0;
    error err = parsePortNumber(c.text, got);
    if (c.want == 0) {
      ASSERT_NE(err, nullptr) << c.text;
      EXPECT_EQ(err->message(), "a port is a number from 1 to 65535, not \"" + c.text + "\"");
    } else {
      ASSERT_EQ(err, nullptr) << c.text;
      EXPECT_EQ(got, c.want);
    }
  }
}

// Words made only of safe characters, including "=", "%" and ":", stay bare. An empty word becomes
// ''. A single quote closes the quoting, appears inside double quotes, and then the quoting
// reopens.
TEST(ShellJoin, QuotesOnlyTheWordsThatNeedIt) {
  EXPECT_EQ(shellJoin({"-o", "HostKeyAlgorithms=ecdsa-sha2-nistp384", "", "it's", "a b", "%h:%p"}),
            "-o HostKeyAlgorithms=ecdsa-sha2-nistp384 '' 'it'\"'\"'s' 'a b' %h:%p");
}

// The uid is trimmed before it is digested. The result is fixed for " abc ", so the same sandbox
// always keeps the same known_hosts entry. When the uid is blank, the name is digested instead, so
// two names give two aliases.
TEST(HostKeyAlias, DigestsTheTrimmedUidOrElseTheName) {
  sv1::Sandbox s;
  s.set_name("projects/p/sandboxes/sb");
  s.set_uid(" abc ");
  EXPECT_EQ(sshHostKeyAlias(s), "kovra-ba7816bf8f01cfea");
  sv1::Sandbox byName = s;
  byName.set_uid("  ");
  sv1::Sandbox other = byName;
  other.set_name("projects/p/sandboxes/other");
  EXPECT_NE(sshHostKeyAlias(byName), sshHostKeyAlias(other));
  // The 22 characters are the six of "kovra-" plus 16 taken from the digest.
  EXPECT_EQ(sshHostKeyAlias(byName).size(), 22u);
}

sv1::SshRoute route(int port, int fallback) {
  sv1::SshRoute r;
  // The blanks around the host check that it is trimmed before being quoted as 'broker.example'.
  r.set_host(" broker.example ");
  r.set_user("u");
  r.set_port(port);
  r.set_fallback_port(fallback);
  return r;
}

TEST(ProxyCommand, OneHopOrBothInsideOneShell) {
  const std::string hop22 =
      "ssh -p 22 -o HostKeyAlgorithms=ecdsa-sha2-nistp384 -o PreferredAuthentications=none -o "
      "PubkeyAuthentication=no -W %h:%p 'u'@'broker.example'";
  // A port of 0 means 22. A fallback of 0, or a fallback equal to the port, gives a single hop
  // with no shell.
  EXPECT_EQ(sshBrokerProxyCommand(route(0, 0), ""), hop22);
  EXPECT_EQ(sshBrokerProxyCommand(route(2222, 2222), ""), sshBrokerProxyHop("broker.example", "u", 2222, ""));
  // The second hop runs inside the same shell when the first fails.
  std::string hop2200 = sshBrokerProxyHop("broker.example", "u", 2200, "");
  // With two different ports, both hops go into a single-quoted sh -c joined by ||, so the
  // fallback is tried only when the first hop exits with a failure.
  EXPECT_EQ(sshBrokerProxyCommand(route(0, 2200), ""), "sh -c " + singleQuote(hop22 + " || " + hop2200));
}

// ssh expands % tokens in -i and in UserKnownHostsFile, so a literal % is doubled, and a path with
// a blank is double-quoted. Inside ProxyCommand the known_hosts % is doubled twice, once for each
// ssh that expands it, and the option is shell-quoted. The %h:%p left for ssh to fill stays
// single.
TEST(SshArgv, EscapesPercentAndQuotesBlanksInPaths) {
  auto argv = sshArgv(route(2222, 0), "sb-user", "/conf dir/%d/known_hosts", "kovra-0011223344556677", "/keys/%u",
                      {"ls", "-la"});
  std::vector<std::string> want = {"ssh",
                                   "-i",
                                   "/keys/%%u",
                                   "-o",
                                   "IdentitiesOnly=yes",
                                   "-o",
                                   "BatchMode=yes",
                                   "-o",
                                   "StrictHostKeyChecking=accept-new",
                                   "-o",
                                   "UserKnownHostsFile=\"/conf dir/%%d/known_hosts\"",
                                   "-o",
                                   "LogLevel=ERROR",
                                   "-o",
                                   "HostKeyAlias=kovra-0011223344556677",
                                   "-o",
                                   "HostKeyAlgorithms=ecdsa-sha2-nistp384",
                                   "-o",
                                   "ProxyCommand=ssh -p 2222 -o HostKeyAlgorithms=ecdsa-sha2-nistp384 -o "
                                   "PreferredAuthentications=none -o PubkeyAuthentication=no -o "
                                   "StrictHostKeyChecking=accept-new -o 'UserKnownHostsFile=\"/conf "
                                   "dir/%%%%d/known_hosts\"' -W %h:%p 'u'@'broker.example'",
                                   "sb-user@tolvik-sandbox",
                                   "--",
                                   "ls",
                                   "-la"};
  // The command follows "--", so its own dashes are never read as ssh options.
  EXPECT_EQ(argv, want);
}

// Keys are trimmed before comparing, so "b " repeats "b". Order is that of first appearance across
// both lists, and blank entries are dropped.
TEST(PublicKeys, MergeKeepsTheFirstOfEachAndDropsBlanks) {
  EXPECT_EQ(mergePublicKeys({" a ", "", "b", "a"}, {"c", "b ", "  "}), (std::vector<std::string>{"a", "b", "c"}));
}

// A leading dash would be read as an option. Blanks and tabs would split the word, and control
// bytes such as ESC and DEL are refused too. Colons, as in an IPv6 address, and a trailing dash
// are allowed.
TEST(SshWords, RefusesWhatSshWouldReadAsAnOptionOrSplit) {
  for (std::string bad : std::vector<std::string>{"-oProxyCommand=x", "a b", "a\tb", "a\x1b", "a\x7f"})
    EXPECT_NE(checkSSHWord("sb", "user", bad), nullptr) << bad;
  for (std::string good : std::vector<std::string>{"sb-user", "u.name_1", "fd00::1", "host-"})
    EXPECT_EQ(checkSSHWord("sb", "user", good), nullptr);
}

// With 1 as the third argument, the words after the sandbox are the command, and a sandbox alone
// is refused. With -1, any word after the sandbox is refused, and an empty list is always refused.
TEST(SshArgs, OneSandboxThenTheCommand) {
  std::string sandbox;
  std::vector<std::string> words;
  ASSERT_EQ(sshArgs("kovra ssh", {"sb", "ls", "-la"}, 1, sandbox, words), nullptr);
  EXPECT_EQ(sandbox, "sb");
  EXPECT_EQ(words, (std::vector<std::string>{"ls", "-la"}));
  EXPECT_EQ(sshArgs("kovra ssh", {"sb"}, 1, sandbox, words)->message(), "\"kovra ssh\" takes a command after --");
  EXPECT_EQ(sshArgs("kovra ssh", {"sb", "x"}, -1, sandbox, words)->message(),
            "\"kovra ssh\" takes the sandbox, then the command to run after -- (default: a shell)");
  EXPECT_NE(sshArgs("kovra ssh", {}, -1, sandbox, words), nullptr);
}

}  // namespace
}  // namespace kovra::cli

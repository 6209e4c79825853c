// The WireGuard interface commands against stand-in tools on the PATH: which programs run with
// which arguments, what each outcome returns, and the exact lines it logs.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "emulation.hpp"
#include "parts/cc/wireguard/wireguard.hpp"
#include "parts/log_capture.hpp"
#include "run_to_end.hpp"
#include "wireguard_stand_ins.hpp"

namespace brannix::parts::cc::wireguard {
namespace {

using testing_support::LogCapture;
using testing_support::run_to_end;
using testing_support::StandIns;

// Runs the three WireGuard interface commands (bring down, bring up, enable forwarding) against
// tool scripts set up by StandIns, then compares each run's returned value, the command lines the
// tools recorded in order, and the exact log lines with what the case expects. Each case starts
// from working tools and then swaps in a failing script or removes a program. A second test feeds
// hide_configuration_values tool output and checks which values it replaces with "<hidden>" and
// which it keeps.
enum class Command { BringDown, BringUp, Forwarding };

// One command run: what to change in the tools, and the result, calls and log lines that change
// should produce.
struct CommandCase {
  const char* name;
  Command command;
  // Stand-ins that differ from working tools: a body, or none to leave the program out.
  std::map<std::string, std::optional<std::string>> tools;
  // None for the forwarding, which returns nothing.
  std::optional<bool> result;
  // Command lines in the order the tools saw them. The list is empty when the first program can't
  // start, as when ip or sudo is removed before anything else runs.
  std::vector<std::string> calls;
  // Whole log messages in order; an empty list means the command logged nothing.
  std::vector<std::string> messages;
};

// Makes gtest print a failing case by its name rather than dumping the struct's bytes.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

// Prefix of a bring-down failure; the tool's stderr, or the start error, follows it unchanged.
const std::string kDown = "KVN-E10012 - Could not bring down the Wireguard interface.. ";
// Prefix of a bring-up failure; with no stderr, as in the case killed by a signal, only the prefix
// is logged.
const std::string kUp = "KVN-E10013 - Could not bring up the Wireguard interface.. ";
// Appended to a failure prefix when a program can't be started at all, as in the cases that remove
// sudo.
const std::string kNotFound = "No such file or directory (os error 2)";
// Logged when the check finds no interface, and also after the check itself fails to run.
const std::string kMissing = "Could not find interface korvane0 to bring down.";
const std::string kForwardingFailed = "Could not enable kernel packet forwarding (second layer)";
// The check runs first and is not run through sudo; each sudo run then records two calls, sudo's
// own and the tool's.
const std::vector<std::string> kDownCalls = {"ip link show korvane0", "sudo wg-quick down korvane0",
                                             "wg-quick down korvane0"};
const std::vector<std::string> kUpCalls = {"sudo wg-quick up korvane0", "wg-quick up korvane0"};
const std::vector<std::string> kForwardingCalls = {"sudo sysctl net.ipv4.ip_forward=1",
                                                   "sysctl net.ipv4.ip_forward=1"};

// Parameterised on CommandCase; each instance below is one outcome.
class WireguardCommands : public testing::TestWithParam<CommandCase> {};

TEST_P(WireguardCommands, RunLogAndReport) {
  const auto& removed = GetParam().tools;
  // Removing a program only tests anything if a missing program makes the process fail to start.
  // Where spawning can't report that, the case is skipped rather than expecting a failure that
  // never comes.
  if (std::any_of(removed.begin(), removed.end(), [](const auto& tool) { return !tool.second; }) &&
      !testing_support::spawn_reports_exec_failures()) {
    GTEST_SKIP() << "a missing program does not fail to start here (user-mode emulation)";
  }
  // Working tools go in first; a case body then replaces one tool, and a case with no body removes
  // the program.
  StandIns tools;
  tools.add_working_tools();
  for (const auto& [name, body] : GetParam().tools) {
    if (body) {
      tools.add(name, *body);
    } else {
      tools.remove(name);
    }
  }
  // Capture starts just before the command runs, so the setup above is outside the messages that
  // are compared.
  LogCapture log;

  // Stays empty for forwarding, which returns nothing, matching those cases' nullopt result.
  std::optional<bool> result;
  switch (GetParam().command) {
    case Command::BringDown:
      result = run_to_end(bring_down_wireguard_interface("korvane0"));
      break;
    case Command::BringUp:
      result = run_to_end(bring_up_wireguard_interface("korvane0"));
      break;
    case Command::Forwarding:
      // Forwarding is judged only by its calls and its log line.
      run_to_end(enable_packet_forwarding());
      break;
  }

  EXPECT_EQ(result, GetParam().result);
  EXPECT_EQ(tools.calls(), GetParam().calls);
  EXPECT_EQ(log.messages(), GetParam().messages);
}

// Each instance is named after its case, so a failure reports, for example,
// up_killed_by_a_signal_fails.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, WireguardCommands,
    testing::Values(
        CommandCase{"down_without_the_interface_runs_only_the_check",
                    Command::BringDown,
                    {{"ip", "exit 1\n"}},
                    false,
                    {"ip link show korvane0"},
                    {kMissing}},
        CommandCase{"down_without_ip_logs_the_check_error_then_the_missing_interface",
                    Command::BringDown,
                    {{"ip", std::nullopt}},
                    false,
                    {},
                    {"KVN-E10014 - Could not check if the interface in question existed.. "
                     "Checked for interface korvane0",
                     kMissing}},
        CommandCase{"down_failing_shows_its_stderr_untrimmed",
                    Command::BringDown,
                    {{"wg-quick",
                      "echo \"wg-quick: \\`korvane0' is not a WireGuard interface\" "
                      ">&2\nexit 1\n"}},
                    false,
                    kDownCalls,
                    {kDown + "wg-quick: `korvane0' is not a WireGuard interface\n"}},
        CommandCase{"down_without_sudo_shows_the_start_error",
                    Command::BringDown,
                    {{"sudo", std::nullopt}},
                    false,
                    {"ip link show korvane0"},
                    {kDown + kNotFound}},
        CommandCase{"down_succeeds_silently", Command::BringDown, {}, true, kDownCalls, {}},
        CommandCase{
            "up_failing_shows_its_stderr_decoded_lossily",
            Command::BringUp,
            {{"wg-quick", "echo out\nprintf 'bad \\377 byte\\nsecond line\\n' >&2\nexit 2\n"}},
            false,
            kUpCalls,
            {kUp + "bad \xEF\xBF\xBD byte\nsecond line\n"}},
        CommandCase{"up_failing_hides_the_line_wg_rejected",
                    Command::BringUp,
                    {{"wg-quick", "echo \"Line unrecognized: \\`PrivateKey=abc'\" >&2\nexit 1\n"}},
                    false,
                    kUpCalls,
                    {kUp + "Line unrecognized: `<hidden>'\n"}},
        CommandCase{"up_killed_by_a_signal_fails",
                    Command::BringUp,
                    {{"wg-quick", "kill -TERM $$\n"}},
                    false,
                    kUpCalls,
                    {kUp}},
        CommandCase{"up_without_sudo_shows_the_start_error",
                    Command::BringUp,
                    {{"sudo", std::nullopt}},
                    false,
                    {},
                    {kUp + kNotFound}},
        CommandCase{"up_succeeds_silently", Command::BringUp, {}, true, kUpCalls, {}},
        CommandCase{"forwarding_enabled",
                    Command::Forwarding,
                    {},
                    std::nullopt,
                    kForwardingCalls,
                    {"Kernel packet forwarding enabled"}},
        CommandCase{"forwarding_killed_by_a_signal_fails",
                    Command::Forwarding,
                    {{"sysctl", "kill -KILL $$\n"}},
                    std::nullopt,
                    kForwardingCalls,
                    {kForwardingFailed}},
        CommandCase{"forwarding_exiting_non_zero_fails",
                    Command::Forwarding,
                    {{"sysctl", "echo 'sysctl: permission denied' >&2\nexit 255\n"}},
                    std::nullopt,
                    kForwardingCalls,
                    {kForwardingFailed}},
        CommandCase{"forwarding_without_sudo_fails_alike",
                    Command::Forwarding,
                    {{"sudo", std::nullopt}},
                    std::nullopt,
                    {},
                    {kForwardingFailed}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// What wg-quick and wg write when they reject a configuration, and what of it the log shows.
TEST(HiddenValues, EveryValueAConfigurationLineCarriesIsHidden) {
  // A Base64-shaped value used in several cases; the test only checks that it never reaches the
  // log.
  const std::string key = "aKXMfI2h7J5H9q0rN5SbaZKpONgZ2ASuoDc2CKdkpls=";
  struct Case {
    const char* name;
    std::string written;
    std::string logged;
  };
  // The cases show the rules: a value after "=" in a key pair is hidden in any letter case, and
  // only up to the next whitespace ("PrivateKey = short here" keeps "here"). Backquoted text is
  // hidden unless it is the interface name or its own file under /etc/wireguard, and long Base64
  // runs are hidden. A backquote with no closing quote on the same line is left as written.
  const std::vector<Case> cases = {
      {"a rejected line",
       "Line unrecognized: `PresharedKey=" + key + "'\nConfiguration parsing error\n",
       "Line unrecognized: `<hidden>'\nConfiguration parsing error\n"},
      {"a malformed key", "Key is not the correct length or format: `aKXM x!'\n",
       "Key is not the correct length or format: `<hidden>'\n"},
      {"a hook echoed", "[#] false " + key + "\n[#] ip link delete dev korvane0\n",
       "[#] false <hidden>\n[#] ip link delete dev korvane0\n"},
      {"a longer Base64 run", "[#] echo " + key + key + " done\n", "[#] echo <hidden> done\n"},
      {"key pairs in any case", "PrivateKey = short here\npresharedkey=x\tMYKEY\t= y\n",
       "PrivateKey = <hidden> here\npresharedkey=<hidden>\tMYKEY\t= <hidden>\n"},
      {"the interface and its file are the agent's own",
       "Warning: `/etc/wireguard/korvane0.conf' is world accessible\n"
       "wg-quick: `korvane0' already exists\n",
       "Warning: `/etc/wireguard/korvane0.conf' is world accessible\n"
       "wg-quick: `korvane0' already exists\n"},
      {"another file is not", "wg-quick: `/etc/wireguard/other.conf' does not exist\n",
       "wg-quick: `<hidden>' does not exist\n"},
      {"commands stay",
       "[#] ip -4 address add 10.99.0.1/24 dev korvane0\n[#] wg setconf korvane0 /dev/fd/63\n",
       "[#] ip -4 address add 10.99.0.1/24 dev korvane0\n[#] wg setconf korvane0 /dev/fd/63\n"},
      {"a quote ends with its line", "a `b\nc' d\n", "a `b\nc' d\n"},
  };
  // SCOPED_TRACE tags any mismatch with the case's name, since every case shares one EXPECT.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The interface name is passed in so that its own name and configuration file stay visible,
    // while any other quoted name is hidden.
    EXPECT_EQ(hide_configuration_values(c.written, "korvane0"), c.logged);
  }
}

}  // namespace
}  // namespace brannix::parts::cc::wireguard

/*
 * Reads, adds and removes the LAN administration's firewall rule by assembling PowerShell scripts
 * and running them in a contained child process with a deadline and an output limit. A change runs
 * directly when the process has administrator rights; otherwise the same executable is started
 * again, elevated, with a command line that `run_worker` acts on. `change_lan_permission` wraps
 * this in a status read before and after, so that it can skip needless prompts and confirm the
 * result. The blocking variants drive the same coroutines on a private runtime.
 */
#include "ostrevane_host/windows_firewall.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "common/io_error.h"
#include "common/log.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "mesh_vpn/kernel_gateway/windows/process.h"
#include "ostrevane_host/firewall_scripts.h"
#include "ostrevane_host/web_admin/network_control.h"
#include "ostrevane_host/windows_system.h"
#include "platform/contained_process.h"

namespace ostrevane_host::windows_firewall {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = common::log;
namespace process = mesh_vpn::kernel_gateway::windows::process;
namespace contained = platform::contained_process;
namespace texts = firewall_scripts;

constexpr std::string_view kTarget = "ostrevane_host::windows_firewall";
constexpr std::string_view kCanceled = "administrator approval was canceled or the firewall change failed";

using Outcome = common::Result<void, common::Error>;

common::Error os_cause(std::string message, const common::IoError& io) {
  return common::Error(std::move(message)).caused_by(common::Error(io.text()));
}

// The running executable, as a text.
common::Result<std::string, common::Error> executable_path() {
  // The link names the running binary whatever the working directory or `argv[0]`. The path later
  // becomes part of a script, so one that is not UTF-8 is refused here.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(common::Error("cannot locate the Ostrevane executable").caused_by(common::Error(ec.message())));
  if (!common::utf8::is_valid(exe.string())) return std::unexpected(common::Error("Ostrevane executable path is not valid Unicode"));
  return exe.string();
}

// Takes the address as a number in host order: 0xC0A80100 gives 192.168.1.0.
std::string dotted(std::uint32_t value) { return asio::ip::address_v4(value).to_string(); }

std::string_view body_text(Body body) {
  switch (body) {
    case Body::Status: return texts::kStatusBody;
    case Body::Apply: return texts::kApplyBody;
    case Body::Remove: return texts::kRemoveBody;
    case Body::Existence: return texts::kExistenceBody;
  }
  return texts::kStatusBody;
}

// The same word goes into the worker's command line and, as the failed step, into the log.
std::string_view word(Action action) { return action == Action::Apply ? "apply" : "remove"; }

common::Error collection_error(const process::Failure& failure) {
  using Kind = process::Failure::Kind;
  switch (failure.kind) {
    case Kind::NoOutputStream: return common::Error("Windows response unavailable");
    case Kind::NoErrorStream: return common::Error("Windows error response unavailable");
    // A timeout leaves open whether the rule was changed, hence the advice to look at the status.
    case Kind::TimedOut: return common::Error("Windows firewall operation exceeded its deadline; check its status");
    case Kind::OverLimit: return common::Error("Windows firewall response exceeds its safety limit");
    // These two carry the system's own error when there is one, so they leave the switch for the
    // shared return below.
    case Kind::Read:
    case Kind::Wait: break;
  }
  return common::Error(failure.io ? failure.io->text() : std::string("cannot read the Windows firewall response"));
}

// Runs `work` on a runtime of its own until it ends.
template <typename T>
T block_on(asio::awaitable<T> work, T lost) {
  // `run` returns when the coroutine has ended and no work is left, so `done` outlives the handler
  // that refers to it. An exception from `work` is not passed on: the caller gets `lost` instead.
  // The calling thread is blocked throughout.
  asio::io_context runtime(1);
  std::optional<T> done;
  asio::co_spawn(runtime, std::move(work), [&done](std::exception_ptr failure, T value) {
    if (!failure) done.emplace(std::move(value));
  });
  runtime.run();
  return done ? std::move(*done) : std::move(lost);
}

}  // namespace

// Puts the rule's values in front of the shared library and one body. Without a scope, as for a
// removal or an existence check, the address and both network texts stay empty.
common::Result<std::string, common::Error> build_rule_script(const std::optional<Scope>& scope, Body body) {
  auto program = executable_path();
  if (!program) return std::unexpected(program.error());
  std::string address, network, mask_network;
  if (scope) {
    const auto& net = scope->allowed_network;
    const unsigned prefix = net.prefix_length;
    // A prefix of 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /24
    // the shift is 8 and the mask 0xFFFFFF00, or 255.255.255.0.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    const std::uint32_t first = common::ip_network::ipv4_to_u32(net.address) & mask;
    address = scope->address.to_string();
    network = dotted(first) + "/" + std::to_string(prefix);
    mask_network = dotted(first) + "/" + dotted(mask);
  }
  using windows_system::powershell_literal;
  std::string script;
  // Each prelude piece must be followed directly by its own value, so the order of these appends
  // matters. The values go in as quoted literals, which keeps a quote or a `$` in the executable's
  // path from being read as script.
  script.append(texts::kPreludeHead).append(powershell_literal(texts::kRuleName));
  script.append(texts::kPreludeGroup).append(powershell_literal(texts::kRuleGroup));
  script.append(texts::kPreludeProgram).append(powershell_literal(*program));
  script.append(texts::kPreludeAddress).append(powershell_literal(address));
  script.append(texts::kPreludeNetwork).append(powershell_literal(network));
  script.append(texts::kPreludeMaskNetwork).append(powershell_literal(mask_network));
  // The line breaks keep the last line of one part from running into the first line of the next.
  script.append(texts::kPreludeTail).append("\n").append(texts::kLibrary).append("\n").append(body_text(body));
  return script;
}

// Returns the script's standard output after an exit code of 0; any other ending becomes an error.
// `script` is taken by value because a coroutine may outlive the caller's argument.
asio::awaitable<common::Result<std::string, common::Error>> run_firewall_script(std::string script,
                                                                                std::chrono::seconds deadline) {
  const std::string wrapped = std::string(texts::kWrapHead) + script + std::string(texts::kWrapTail);
  auto command = windows_system::encoded_powershell_command(wrapped);
  if (!command) co_return std::unexpected(common::Error("cannot contact Windows Defender Firewall").caused_by(command.error()));
  int out[2], err[2];
  // Close-on-exec keeps these pipe ends out of other programs the process may start meanwhile.
  // Each pair goes into `UniqueFd` at once, so the early returns below close it.
  if (::pipe2(out, O_CLOEXEC) != 0) co_return std::unexpected(os_cause("cannot contact Windows Defender Firewall", common::IoError::last()));
  common::UniqueFd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err, O_CLOEXEC) != 0) co_return std::unexpected(os_cause("cannot contact Windows Defender Firewall", common::IoError::last()));
  common::UniqueFd err_read(err[0]), err_write(err[1]);
  // Contained: ending the tool ends whatever it started (the worker behind pkexec included).
  auto started = contained::start({
      .program = command->program,
      .arguments = command->arguments,
      .standard_output = out_write.get(),
      .containment = contained::for_this_process(),
      .standard_input = -1,
      .standard_error = err_write.get(),
      .environment = command->environment,
  });
  if (!started) co_return std::unexpected(os_cause("cannot contact Windows Defender Firewall", started.error()));
  // The parent must drop its write ends: while it holds them the pipes do not reach end of file,
  // and reading would go on until the deadline although the tool has ended.
  out_write.reset();
  err_write.reset();
  process::Child child(std::move(*started), true, common::UniqueFd(), std::move(out_read), std::move(err_read));
  auto collected = co_await process::collect(child, {.output = kOutputLimit, .deadline = deadline});
  if (!collected) {
    (void)child.end();  // terminated and waited for before the failure is told
    co_return std::unexpected(collection_error(collected.error()));
  }
  // Error text is meant for people, so bad bytes are replaced here rather than refused. The output
  // below is data for a decoder, where a replacement could alter an answer, so it must be valid as
  // it stands.
  if (collected->exit_code() != 0) {
    co_return std::unexpected(common::Error(
        "Windows refused the firewall operation: " +
        std::string(common::utf8::trim_white_space(common::utf8::lossy(collected->errors)))));
  }
  if (!common::utf8::is_valid(collected->output)) co_return std::unexpected(common::Error("Windows firewall response is not UTF-8"));
  co_return std::move(collected->output);
}

asio::awaitable<common::Result<Status, common::Error>> read_status(Scope scope) {
  auto script = build_rule_script(scope, Body::Status);
  if (!script) co_return std::unexpected(script.error());
  auto output = co_await run_firewall_script(std::move(*script), kScriptDeadline);
  if (!output) co_return std::unexpected(output.error());
  // White space around the answer, such as a final line break, is dropped before decoding.
  auto status = web_admin::decode_answer<Status>(common::utf8::trim_white_space(*output));
  if (!status) co_return std::unexpected(common::Error("Windows returned invalid firewall status").caused_by(common::Error(status.error())));
  co_return *status;
}

// Formats what `run_as_script` hands to the elevated worker, for example `windows-firewall remove
// --approval-deadline 1700000000`. The scope alone decides whether address and network are
// included; the callers here pass one for an apply and none for a removal.
std::string worker_command_line(Action action, const std::optional<Scope>& scope, std::uint64_t approval_deadline) {
  if (scope) {
    return fmt::format("windows-firewall {} --address {} --allowed-network {} --approval-deadline {}", word(action),
                       scope->address.to_string(), scope->allowed_network.to_string(), approval_deadline);
  }
  return fmt::format("windows-firewall {} --approval-deadline {}", word(action), approval_deadline);
}

std::string run_as_script(std::string_view program, std::string_view arguments) {
  // The whole argument text is one literal: it reaches the worker as its command line unchanged.
  return std::string(texts::kRunAsHead) + windows_system::powershell_literal(program) + std::string(texts::kRunAsMiddle) +
         windows_system::powershell_literal(arguments) + std::string(texts::kRunAsTail);
}

asio::awaitable<common::Result<bool, common::Error>> is_administrator() {
  auto answer = co_await run_firewall_script(std::string(texts::kAdministratorCheck), kScriptDeadline);
  if (!answer) co_return std::unexpected(answer.error());
  // Any answer other than `True` counts as not an administrator, which sends a change through the
  // approval prompt.
  co_return common::utf8::trim_white_space(*answer) == "True";
}

// Success means that the script, or the elevated run, exited with 0. This function does not read
// the rule back; a caller that needs proof must do so, as `change_lan_permission` does.
asio::awaitable<Outcome> elevated_firewall_change(Action action, std::optional<Scope> scope) {
  auto administrator = co_await is_administrator();
  if (!administrator) co_return std::unexpected(administrator.error());
  const Body body = action == Action::Apply ? Body::Apply : Body::Remove;
  if (*administrator) {
    auto script = build_rule_script(scope, body);
    if (!script) co_return std::unexpected(script.error());
    auto ran = co_await run_firewall_script(std::move(*script), kScriptDeadline);
    if (!ran) co_return std::unexpected(ran.error());
    co_return Outcome{};
  }
  auto program = executable_path();
  if (!program) co_return std::unexpected(program.error());
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would turn into a huge number in the unsigned conversion below.
  if (since_epoch.count() < 0) co_return std::unexpected(common::Error("the system clock is set before 1970"));
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  // Tested before the addition, which would otherwise wrap round to a deadline long past.
  if (now > UINT64_MAX - kApprovalWindow) co_return std::unexpected(common::Error("cannot calculate the administrator approval deadline"));
  // The deadline is an absolute time in seconds since 1970, because the worker starts in a
  // separate process after an unknown wait at the prompt and compares it with its own clock.
  const std::string arguments = worker_command_line(action, scope, now + kApprovalWindow);
  auto ran = co_await run_firewall_script(run_as_script(*program, arguments), kElevatedDeadline);
  // A declined prompt and a failed change both arrive here as a failed run, so one message names
  // both and the details go along as its cause.
  if (!ran) co_return std::unexpected(common::Error(std::string(kCanceled)).caused_by(ran.error()));
  co_return Outcome{};
}

// Reads the rule, changes it only if needed, then reads it again. A refusal does not prove that
// the rule is unchanged: the second read or the confirmation can fail after the change has been
// made.
asio::awaitable<common::Result<Status, ChangeRefused>> change_lan_permission(common::rt::Semaphore::Permit permit,
                                                                             Scope scope, Action action) {
  // The permit lives in this frame: it goes after the answer is formed, on every path.
  auto held = std::move(permit);
  // The step and the full error go to the log; the caller learns only that the change was refused.
  auto refuse = [](std::string_view step, const common::Error& error) {
    log::warn(kTarget, "Ostrevane could not change its LAN firewall permission",
              {{"step", step}, {"error", error.full_text()}});
    return std::unexpected(ChangeRefused{});
  };
  auto before = co_await read_status(scope);
  if (!before) {
    // A process without administrator rights cannot read the rule (the kernel's ruleset) at all:
    // the change goes straight to the approval prompt, and the elevated worker checks what the
    // read would have (the Private network, a foreign or doubled rule) and verifies its own change
    // in both stores before it exits 0. Its success is then the state to answer.
    auto administrator = co_await is_administrator();
    // With administrator rights the failed read has some other reason that a prompt would not
    // cure, so its error is told. The same holds when the rights cannot be determined.
    if (!administrator || *administrator) co_return refuse("status", before.error());
    // A removal goes without the scope, so it does not depend on the address or network the rule
    // was made for.
    auto changed = co_await elevated_firewall_change(action, action == Action::Apply ? std::optional(scope) : std::nullopt);
    if (!changed) co_return refuse(word(action), changed.error());
    // The fields are, in order, `exists`, `matches` and `private_profile_active`. After a removal
    // here the profile has not been read and is answered as false.
    co_return action == Action::Apply ? Status{true, true, true} : Status{false, false, false};
  }
  if (action == Action::Apply) {
    if (!before->private_profile_active) {
      log::warn(kTarget, "Ostrevane will not allow LAN administration outside a Private network");
      co_return std::unexpected(ChangeRefused{});
    }
    // An exact rule is already there, so no change is run and no approval asked for. A rule that
    // exists but does not match goes on to the change.
    if (before->matches) co_return Status{true, true, true};
  } else if (!before->exists) {
    // Nothing to remove: the answer repeats what was just read, without a prompt.
    co_return Status{false, before->matches, before->private_profile_active};
  }
  auto changed = co_await elevated_firewall_change(action, action == Action::Apply ? std::optional(scope) : std::nullopt);
  if (!changed) co_return refuse(word(action), changed.error());
  auto after = co_await read_status(scope);
  if (!after) co_return refuse("status", after.error());
  if (action == Action::Apply) {
    // The network may have left the Private profile while the prompt was open, so both conditions
    // are checked again on the new reading.
    if (!after->matches || !after->private_profile_active) co_return refuse("confirm", common::Error("the rule is not exact"));
    co_return Status{after->exists, true, true};
  }
  if (after->exists) co_return refuse("confirm", common::Error("the rule is still present"));
  co_return Status{false, after->matches, after->private_profile_active};
}

// Runs the removal with the rights the process already has: no administrator check and no prompt.
// Without sufficient rights the script's failure comes back as the error.
asio::awaitable<Outcome> remove_lan_rule() {
  auto script = build_rule_script(std::nullopt, Body::Remove);
  if (!script) co_return std::unexpected(script.error());
  auto ran = co_await run_firewall_script(std::move(*script), kScriptDeadline);
  if (!ran) co_return std::unexpected(ran.error());
  co_return Outcome{};
}

// Looks first, so that nobody is asked for approval when there is no rule. False means that
// nothing was found, true that a removal ran and succeeded; a failure of either step is an error,
// not false.
asio::awaitable<common::Result<bool, common::Error>> remove_lan_rule_if_present() {
  auto script = build_rule_script(std::nullopt, Body::Existence);
  if (!script) co_return std::unexpected(script.error());
  auto exists = co_await run_firewall_script(std::move(*script), kScriptDeadline);
  if (!exists) co_return std::unexpected(exists.error());
  if (common::utf8::trim_white_space(*exists) != "True") co_return false;
  auto removed = co_await elevated_firewall_change(Action::Remove, std::nullopt);
  if (!removed) co_return std::unexpected(removed.error());
  co_return true;
}

// For callers outside a coroutine; called on a runtime's own thread it would hold up everything
// else there until the script ends.
Outcome remove_lan_rule_blocking() {
  return block_on<Outcome>(remove_lan_rule(), std::unexpected(common::Error("the firewall removal was interrupted")));
}

common::Result<bool, common::Error> remove_lan_rule_if_present_blocking() {
  return block_on<common::Result<bool, common::Error>>(
      remove_lan_rule_if_present(), std::unexpected(common::Error("the firewall removal was interrupted")));
}

FirewallWorkerAction parse_worker_arguments(const command_line::command::WindowsFirewall& command) {
  return command.action;
}

// The elevated side of a change. It runs the script directly and does not ask for rights again, so
// it cannot start a further worker. A given `now` replaces the system clock.
Outcome run_worker(const FirewallWorkerAction& action, std::optional<std::uint64_t> now) {
  if (!now) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return std::unexpected(common::Error("the system clock is set before 1970"));
    now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  }
  // The caller is not trusted: every value is checked again before any firewall call.
  const std::uint64_t deadline =
      std::visit([](const auto& a) { return a.approval_deadline; }, action);
  // A deadline equal to `now` still passes. This test must come before the next one, whose
  // unsigned subtraction would wrap for a deadline in the past.
  if (deadline < *now) return std::unexpected(common::Error("the administrator approval expired; start again from Ostrevane administration"));
  // Limits how far ahead a caller can set the deadline: with `now` at 1000, 1000 +
  // `kApprovalWindow` is accepted and one second more is refused.
  if (deadline - *now > kApprovalWindow) return std::unexpected(common::Error("the administrator approval deadline is invalid"));
  // These defaults are the removal: no scope and the remove body. An apply replaces both, and only
  // after its address has passed the check.
  std::optional<Scope> scope;
  Body body = Body::Remove;
  if (const auto* apply = std::get_if<command_line::WindowsFirewallApply>(&action)) {
    const common::ip_network::IpNetwork network{apply->allowed_network.address(),
                                                 static_cast<std::uint8_t>(apply->allowed_network.prefix_length())};
    auto checked = web_admin::network_control::check_lan_address(apply->address, network);
    if (!checked) return std::unexpected(common::Error(checked.error()));
    // The script is built from the scope the check returned, not from the raw arguments.
    scope = *checked;
    body = Body::Apply;
  }
  auto script = build_rule_script(scope, body);
  if (!script) return std::unexpected(script.error());
  auto ran = block_on<common::Result<std::string, common::Error>>(
      run_firewall_script(std::move(*script), kScriptDeadline),
      std::unexpected(common::Error("the firewall change was interrupted")));
  if (!ran) return std::unexpected(ran.error());
  return {};
}

}  // namespace ostrevane_host::windows_firewall

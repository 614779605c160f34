/*
 * Carries out the tunnel's lifecycle scripts on Linux by recognising their fixed text, not by
 * interpreting PowerShell. run gives the script to parse, which matches it against templates and
 * collects the values in their holes. transition then builds a Machine, checks paths, root and the
 * lock, and runs the one fragment found through netlink, nftables, sysctl and files. The fragments
 * share a journal entry per lease whose State moves from Prepared to Active to Releasing. A
 * failure is thrown as Thrown and becomes one error line in transition.
 */
#include "ostrevane_winshim/native.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <map>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/unique_fd.h"
#include "mesh_vpn/kernel_gateway/windows/fragments.h"
#include "mesh_vpn/kernel_gateway/windows/libraries.h"
#include "ostrevane_winshim/front_end.h"
#include "ostrevane_winshim/nft.h"
#include "platform/key_store.h"
#include "platform/netlink.h"
#include "platform/private_file.h"
#include "platform/protected_storage.h"

namespace ostrevane_winshim::native {
namespace {

namespace fs = std::filesystem;
namespace ks = platform::key_store;
namespace libraries = mesh_vpn::kernel_gateway::windows::libraries;
namespace fragments = mesh_vpn::kernel_gateway::windows::fragments;
using nlohmann::json;

constexpr std::string_view kRuntimeException = "System.Management.Automation.RuntimeException";
// More than a label: recover_stale_lease and release catch a failure of this type and try
// remove_incomplete, while other types go on up to transition.
constexpr std::string_view kInvalidData = "System.IO.InvalidDataException";
constexpr std::string_view kJournalKey = "SOFTWARE/Ostrevane/NativeForwarding";
// One inet table holds both the input chain with the accept rules and the isolation chain of a
// lease, so it may go only when neither has rules left.
constexpr std::string_view kOwnedTable = "ostrevane_tun";
constexpr std::string_view kGroup = "Ostrevane owned TUN host access";
constexpr std::string_view kVpnPrefix = "10.77.0.0/24";
constexpr std::string_view kGateway4 = "10.77.0.1";
constexpr std::string_view kGateway6 = "fd77:a7c1:5e3b::1";
constexpr std::string_view kAdapterOnly = "AdapterOnly";
constexpr std::string_view kWinNat = "WinNat";
constexpr std::string_view kNatPrefix = "Ostrevane-NativeForwarding-";
constexpr std::string_view kRulePrefix = "Ostrevane-TUN-";
constexpr std::string_view kTaskPrefix = "Ostrevane-";
constexpr std::string_view kTaskDescription = "Remove the exact owned Ostrevane native forwarding lease ";
constexpr std::string_view kTaskArgumentsHead = "-NoLogo -NoProfile -NonInteractive -EncodedCommand ";
constexpr std::string_view kTaskSecurity = "O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
// An owned lease has one accept rule for each of these. The text is also the end of the rule's
// comment, by which it is found again; l4 turns it into the nftables name.
constexpr const char* kProtocols[] = {"TCP", "UDP", "ICMPv4"};
constexpr std::size_t kValueLimit = 65'536;
constexpr std::chrono::seconds kMutexWait{30};

// ---------------------------------------------------------------------------------------------
// Matching a received script against the fixed texts.

// The holes of a matched template: a text hole holds its decoded text.
using Holes = std::map<std::string, std::string, std::less<>>;

// Accepts the 8-4-4-4-12 form with hex digits of either case. Comparisons with an adapter's GUID
// therefore go through lower.
bool is_guid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Takes one hole's value from the start of `text`; its length, or nullopt when it is not of the
// hole's kind.
std::optional<std::size_t> take_hole(std::string_view name, std::string_view text, Holes& holes) {
  // The value must sit between the library's own text head and tail. The scan takes the longest
  // run of Base64 characters, so the tail has to follow at once or the hole does not match. The
  // returned length covers head, value and tail.
  if (name.ends_with("_text")) {
    if (!text.starts_with(libraries::kTextHead)) return std::nullopt;
    std::size_t end = libraries::kTextHead.size();
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '+' || text[end] == '/' || text[end] == '=')) ++end;
    if (!text.substr(end).starts_with(libraries::kTextTail)) return std::nullopt;
    auto bytes = common::base64::decode(text.substr(libraries::kTextHead.size(), end - libraries::kTextHead.size()), common::base64::kStandard);
    if (!bytes) return std::nullopt;
    holes[std::string(name)] = std::string(bytes->begin(), bytes->end());
    return end + libraries::kTextTail.size();
  }
  if (name == "id") {
    if (text.size() < 36 || !is_guid(text.substr(0, 36))) return std::nullopt;
    holes["id"] = std::string(text.substr(0, 36));
    return 36;
  }
  if (name == "adapter_name") {
    // Takes the longest run of letters, digits, "-" and "_". Nothing is given back later, so the
    // template text after this hole has to begin with some other character.
    std::size_t end = 0;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' || text[end] == '_')) ++end;
    if (end == 0) return std::nullopt;
    holes["adapter_name"] = std::string(text.substr(0, end));
    return end;
  }
  if (name == "owner_check") {
    // This hole may be empty. It is stored as "1" or "" so that release can tell the two forms
    // apart, and a length of 0 is a match, not a failure.
    const bool given = text.starts_with(fragments::kOwnerCheck);
    holes["owner_check"] = given ? "1" : "";
    return given ? fragments::kOwnerCheck.size() : 0;
  }
  // The names not handled above are numbers of up to ten digits without a leading zero, at most
  // 4294967295. "0" and "42" match, "07" and "4294967296" do not. This range lets the fragments
  // call stoul on the stored digits without a conversion error.
  std::size_t end = 0;
  while (end < text.size() && end < 10 && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (end == 0 || (end > 1 && text[0] == '0')) return std::nullopt;
  const std::string digits(text.substr(0, end));
  if (std::stoull(digits) > 0xFFFFFFFFull) return std::nullopt;
  // A hole that occurs twice must hold the same value both times.
  if (auto it = holes.find(name); it != holes.end() && it->second != digits) return std::nullopt;
  holes[std::string(name)] = digits;
  return end;
}

// Matches `pattern` at the start of `text`: the length taken, or nullopt.
std::optional<std::size_t> match_at(std::string_view pattern, std::string_view text, Holes& holes) {
  // Walks the pattern as fixed text and @@name@@ holes in turn, with no backtracking. For the
  // pattern "a=@@pid@@;" and the text "a=42;" it takes 2, then 2, then 1 character and returns 5.
  std::size_t at = 0;
  for (std::size_t p = 0;;) {
    const std::size_t open = pattern.find("@@", p);
    const std::string_view literal = pattern.substr(p, open == std::string_view::npos ? std::string_view::npos : open - p);
    if (!text.substr(at).starts_with(literal)) return std::nullopt;
    at += literal.size();
    // Text may be left over after the last literal. A caller that wants the whole text matched has
    // to compare this length with the text's size.
    if (open == std::string_view::npos) return at;
    const std::size_t close = pattern.find("@@", open + 2);
    const std::string_view name = pattern.substr(open + 2, close - open - 2);
    // The first id sets the value, and a later one must repeat it exactly, case included. A script
    // that names two different leases therefore matches no template.
    if (name == "id" && holes.contains("id")) {
      if (!text.substr(at).starts_with(holes["id"])) return std::nullopt;
      at += 36;
    } else {
      auto taken = take_hole(name, text.substr(at), holes);
      if (!taken) return std::nullopt;
      at += *taken;
    }
    p = close + 2;
  }
}

enum class Fragment { Preflight, StaleRecovery, Acquire, RuntimeFileCheck, Capture, Activate, Release };

// body_template is the matched pattern, not the received text. Machine::at searches it for a
// statement and adds the lines before that statement to body_line, which gives the line in the
// script.
struct Parsed {
  Fragment fragment;
  std::string_view body_template;
  Holes preamble;
  Holes body;
  int body_line = 0;  // the script line of the body's first line
};

// Peels the script from the front: preamble, lease library, firewall library, the availability
// library if present, then the guard head. The guard tail is cut from the end, and what is left
// between is the body. One differing character in a fixed piece gives nullopt.
std::optional<Parsed> parse(std::string_view script) {
  Parsed parsed{};
  auto taken = match_at(libraries::kPreamble, script, parsed.preamble);
  if (!taken) return std::nullopt;
  std::string_view rest = script.substr(*taken);
  for (auto library : {libraries::kLeaseLibrary, libraries::kFirewallLibrary}) {
    if (!rest.starts_with(library)) return std::nullopt;
    rest.remove_prefix(library.size());
  }
  const bool availability = rest.starts_with(libraries::kAvailabilityLibrary);
  if (availability) rest.remove_prefix(libraries::kAvailabilityLibrary.size());
  if (!rest.starts_with(libraries::kGuardHead)) return std::nullopt;
  rest.remove_prefix(libraries::kGuardHead.size());
  if (!rest.ends_with(libraries::kGuardTail)) return std::nullopt;
  const std::string_view body = rest.substr(0, rest.size() - libraries::kGuardTail.size());
  const std::size_t body_offset = static_cast<std::size_t>(body.data() - script.data());
  // Lines count from 1, so with 40 line feeds before the body its first line is 41.
  parsed.body_line = 1 + static_cast<int>(std::count(script.begin(), script.begin() + static_cast<std::ptrdiff_t>(body_offset), '\n'));

  const std::pair<Fragment, std::string_view> known[] = {
      {Fragment::Preflight, fragments::kPreflight},   {Fragment::StaleRecovery, fragments::kStaleRecovery},
      {Fragment::Acquire, fragments::kAcquire},       {Fragment::RuntimeFileCheck, fragments::kRuntimeFileCheck},
      {Fragment::Capture, fragments::kCapture},       {Fragment::Activate, fragments::kActivate},
      {Fragment::Release, fragments::kRelease},
  };
  for (const auto& [fragment, pattern] : known) {
    // Release is composed without the availability library, every other fragment with it.
    if ((fragment == Fragment::Release) == availability) continue;
    // A new map for each try, so that values taken by a pattern that failed halfway cannot reach
    // the next one.
    Holes holes;
    // The length test refuses a body that begins like a known fragment and goes on with more text.
    if (auto length = match_at(pattern, body, holes); length && *length == body.size()) {
      parsed.fragment = fragment;
      parsed.body_template = pattern;
      parsed.body = std::move(holes);
      return parsed;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The machine the libraries act on.

// ^SWD\\WINTUN\\[^\r\n]+$
bool wintun_instance(std::string_view pnp) {
  constexpr std::string_view kHead = "SWD\\WINTUN\\";
  return pnp.starts_with(kHead) && pnp.size() > kHead.size() && pnp.find_first_of("\r\n") == std::string_view::npos;
}

// ^-NoLogo -NoProfile -NonInteractive -EncodedCommand [A-Za-z0-9+/]+=*$
bool task_arguments(std::string_view text) {
  if (!text.starts_with(kTaskArgumentsHead)) return false;
  text.remove_prefix(kTaskArgumentsHead.size());
  std::size_t i = 0;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' || text[i] == '/')) ++i;
  if (i == 0) return false;
  while (i < text.size() && text[i] == '=') ++i;
  return i == text.size();
}

// A failure as PowerShell reports it: the throwing function, the message, the exception type.
struct Thrown {
  std::string function;
  std::string message;
  // A view, so it has to point at a constant such as kInvalidData that outlives the throw.
  std::string_view type = kRuntimeException;
};

// name is the link's alias and ifname its kernel name. guid, pnp and service stay empty unless the
// alias ends in a GUID, so an empty guid marks a link that no lease can own.
struct Adapter {
  std::uint32_t index = 0;
  std::string ifname;
  std::string name;  // the alias
  std::string guid;  // lower case, without braces
  std::string pnp;
  std::string service;
};

struct Address {
  std::uint32_t index;
  int family;
  std::string address;
  int prefix;
  std::uint32_t flags;
};

// gateway is empty for a directly connected route, and index stays 0 when the kernel reports no
// outgoing interface for the entry.
struct Route {
  std::uint32_t index;
  int family;
  std::string destination;
  int prefix;
  std::string gateway;
};

// The journal values in memory, keyed by their registry names. Reading a missing name through s or
// i creates it as "" or 0, so a test for presence has to use contains on the map, as read_lease
// does for Backend.
struct Lease {
  std::string id;
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, std::int64_t, std::less<>> integers;
  std::string& s(std::string_view name) { return strings[std::string(name)]; }
  std::int64_t& i(std::string_view name) { return integers[std::string(name)]; }
};

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string address_text(int family, const void* bytes) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes, text, sizeof text);
  return text;
}

// True when `encoded` (an -EncodedCommand argument) is exactly the Release script, with the
// owner check, for lease `id` under the trusted paths of `preamble`.
bool is_own_release(std::string_view encoded, std::string_view id, const Holes& preamble) {
  // Decodes the text by the same steps as a real command line, so what is accepted here is what
  // the boot task will later be able to run.
  auto packed = packed_command({"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", std::string(encoded)});
  if (!packed) return false;
  auto script = unpack(*packed);
  if (!script) return false;
  auto parsed = parse(*script);
  // Comparing the whole preamble ties the task to the same tool, runtime and module paths as the
  // script that registers it. The id and the owner check must match too, so a release of another
  // lease or one without the check is refused.
  return parsed && parsed->fragment == Fragment::Release && parsed->preamble == preamble &&
         parsed->body.at("id") == id && parsed->body.at("owner_check") == "1";
}

// Holds the state of one transition. operation, line_ and stack_ only describe the present step
// for the failure report; lock_ keeps other transitions out for as long as the object lives.
// transition calls trusted_paths, assert_administrator and take_mutex before run.
class Machine {
 public:
  Machine(fs::path system_root, Holes preamble, std::string_view body_template, int body_line)
      : system_root_(std::move(system_root)),
        state_root_(system_root_.parent_path()),
        preamble_(std::move(preamble)),
        body_template_(body_template),
        body_line_(body_line) {}

  // Becomes the first part of the error line. Helpers overwrite it with their own step, which is
  // why callers set it again after a call; without that, a later failure would be reported under
  // the helper's step.
  std::string operation = "native transition initialization";

  // The script line of the body's statement that contains `needle`.
  void at(std::string_view needle) {
    const std::size_t found = body_template_.find(needle);
    if (found == std::string_view::npos) return;
    line_ = body_line_ + static_cast<int>(std::count(body_template_.begin(),
                                                     body_template_.begin() + static_cast<std::ptrdiff_t>(found), '\n'));
  }
  int line() const { return line_; }

  [[noreturn]] void fail(std::string message, std::string_view type = kRuntimeException) {
    // The innermost function name is copied into the exception here, since the Scope destructors
    // empty the stack while it travels up.
    throw Thrown{stack_.empty() ? std::string("throw") : stack_.back(), std::move(message), type};
  }

  // The function being run, for the failure report.
  struct Scope {
    Scope(Machine& m, std::string name) : m_(m) { m_.stack_.push_back(std::move(name)); }
    ~Scope() { m_.stack_.pop_back(); }
    Machine& m_;
  };

  // The trusted paths of the preamble must be this platform root's own.
  bool trusted_paths() const {
    const fs::path system = system_root_ / "System32";
    // A hole that is absent counts as a mismatch. The comparison is of exact text, so another
    // spelling of the same directory fails as well.
    auto is = [&](std::string_view hole, const fs::path& expected) {
      auto it = preamble_.find(hole);
      return it != preamble_.end() && it->second == expected.string();
    };
    return is("powershell_text", system / "WindowsPowerShell/v1.0/powershell.exe") && is("pnputil_text", system / "pnputil.exe") &&
           is("system_text", system) && is("runtime_text", system_root_ / "OstrevaneNative") &&
           is("modules_text", system / "WindowsPowerShell/v1.0/Modules");
  }

  // --- the guard -------------------------------------------------------------------------------

  void assert_administrator() {
    Scope scope(*this, "Assert-Administrator");
    if (::geteuid() != 0) fail("Native TUN requires administrator permission. Choose userspace mode to run without elevation.");
  }

  // The machine-wide transition lock: a file in a root-owned 0700 directory that no other
  // account can enter, so that nobody but an administrator can create or hold it.
  void take_mutex() {
    const fs::path directory = state_root_ / "locks";
    // An existing directory is no error here, because the tests below judge it the same way
    // whether it is new or old.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) fail("Native forwarding transition lock is unavailable: " + std::string(std::strerror(errno)));
    // The directory is opened once without following a link, and the lock file is then opened
    // relative to this handle. What was checked is therefore what is used, even if the path is
    // changed in between.
    common::UniqueFd dir(::open(directory.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
    if (!dir) fail("Native forwarding transition lock is unavailable: " + std::string(std::strerror(errno)));
    struct stat st {};
    // Demands root as owner and no bit for group or others: 0700 passes, while 0750 leaves 050 and
    // fails.
    if (::fstat(dir.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0) {
      fail("Native forwarding transition lock directory is not administrators-only.");
    }
    if (auto ok = platform::protected_storage::check_protected_handle(dir.get(), platform::protected_storage::ObjectKind::Directory, std::nullopt); !ok) {
      fail("Native forwarding transition lock directory is not administrators-only.");
    }
    lock_ = common::UniqueFd(::openat(dir.get(), "Ostrevane-Native-Forwarding", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock_) fail("Native forwarding transition lock is unavailable: " + std::string(std::strerror(errno)));
    if (auto ok = platform::protected_storage::check_protected_handle(lock_.get(), platform::protected_storage::ObjectKind::File, std::nullopt); !ok) {
      fail("Native forwarding transition lock directory is not administrators-only.");
    }
    // The steady clock keeps the 30-second limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + kMutexWait;
    // Tries without blocking every 20 milliseconds, because a blocking flock has no time limit. At
    // least one try is made before the deadline counts, and the lock then stays with lock_ until
    // the Machine is destroyed.
    while (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (std::chrono::steady_clock::now() >= deadline) fail("Another Ostrevane forwarding transition did not finish in time.");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // --- the journal -----------------------------------------------------------------------------

  void assert_lease_acl(const ks::Key& key) {
    Scope scope(*this, "Assert-LeaseAcl");
    operation = "native journal security descriptor";
    auto owner = ks::owner_and_mode(key);
    if (!owner) fail(owner.error().text());
    if (owner->first != 0) fail("Native forwarding registry ownership is not trusted.");
    // 022 are the write bits of group and others. Mode 0755 passes, 0775 leaves 020 and is
    // refused; reading by others is not tested here.
    if ((owner->second & 022) != 0) fail("Native forwarding registry permits writes from an untrusted principal.");
  }

  // Returns nullopt only when the key is missing and create is false. Callers read that in their
  // own way: release and recovery have nothing to do, capture and activate fail.
  std::optional<ks::Key> open_lease_root(bool create) {
    Scope scope(*this, "Open-LeaseRoot");
    operation = "protected native journal lookup";
    auto root = ks::open_key(state_root_, "HKLM", kJournalKey, create);
    if (!root) fail(root.error().text());
    if (!*root) return std::nullopt;
    assert_lease_acl(**root);
    // assert_lease_acl has changed the operation, so it is set back for whatever the caller does
    // next.
    operation = "protected native journal lookup";
    return std::move(**root);
  }

  // A typed value: "REG_SZ" or "REG_DWORD", a line feed, then the value.
  struct Value {
    std::string type;
    std::string text;
  };
  std::optional<Value> read_value(const ks::Key& key, std::string_view name) {
    auto read = ks::read(key, name, kValueLimit);
    if (!read) fail(read.error().text());
    if (!*read) return std::nullopt;
    // Splits at the first line feed: "REG_DWORD\n7" gives the type REG_DWORD and the text 7. A
    // value without a line feed is reported as REG_BINARY, which then fails the type tests of the
    // callers.
    const std::size_t line = (*read)->find('\n');
    if (line == std::string::npos) return Value{"REG_BINARY", {}};
    return Value{(*read)->substr(0, line), (*read)->substr(line + 1)};
  }
  void write_string(const ks::Key& key, std::string_view name, std::string_view text) {
    if (auto ok = ks::write(key, name, "REG_SZ\n" + std::string(text)); !ok) fail(ok.error().text());
  }
  void write_dword(const ks::Key& key, std::string_view name, std::uint32_t value) {
    if (auto ok = ks::write(key, name, "REG_DWORD\n" + std::to_string(value)); !ok) fail(ok.error().text());
  }
  // Separates two cases that the key store returns together: an error is thrown, a missing key
  // comes back as nullopt. Callers that need the key still have to test for it.
  std::optional<ks::Key> open_subkey(const ks::Key& key, std::string_view name, bool create) {
    auto sub = ks::open_subkey(key, name, create);
    if (!sub) fail(sub.error().text());
    if (!*sub) return std::nullopt;
    return std::move(**sub);
  }
  void delete_subkey(const ks::Key& root, std::string_view id) {
    if (auto ok = ks::delete_subkey(root, id); !ok) fail(ok.error().text());
  }

  // Checks the whole entry before a caller may act on it. A missing key gives nullopt. A wrong
  // number of values is the one failure reported here as kInvalidData, which sends the caller to
  // remove_incomplete; a complete entry with a wrong value throws the ordinary type and stops the
  // transition.
  std::optional<Lease> read_lease(const ks::Key& root, const std::string& id) {
    Scope scope(*this, "Read-Lease");
    operation = "typed native journal validation";
    if (!is_guid(id)) fail("Native forwarding lease identifier is invalid.");
    operation = "native journal entry open";
    auto key = open_subkey(root, id, false);
    if (!key) return std::nullopt;
    assert_lease_acl(*key);
    operation = "native journal value counts";
    auto names = ks::value_names(*key);
    if (!names) fail(names.error().text());
    std::vector<std::string> strings = {"AdapterName", "AdapterGuid", "AdapterPnp", "NatName", "Prefix", "OwnerCreatedTicks", "State", "TaskArguments"};
    // Backend and AdapterLuid come as a pair. An entry without Backend is expected to lack
    // AdapterLuid too, and the count below holds it to that.
    if (std::find(names->begin(), names->end(), "Backend") != names->end()) {
      strings.emplace_back("Backend");
      strings.emplace_back("AdapterLuid");
    }
    const std::vector<std::string> integers = {"OwnerPid", "InterfaceIndex", "ForwardingBefore"};
    auto subkeys = ks::subkey_names(*key);
    if (!subkeys) fail(subkeys.error().text());
    // With Backend there must be 10 strings and 3 integers, 13 values in all; without it 8 and 3,
    // so 11. An acquire that was cut off between its writes has fewer than 13 and is found here.
    if (names->size() != strings.size() + integers.size() || !subkeys->empty()) {
      fail("Native forwarding lease registry is incomplete.", kInvalidData);
    }
    Lease lease;
    lease.id = id;
    for (const auto& name : strings) {
      operation = "native journal string type " + name;
      auto value = read_value(*key, name);
      if (!value) fail("The specified registry value does not exist.");
      if (value->type != "REG_SZ") fail("Native forwarding lease string type is invalid.");
      operation = "native journal string value " + name;
      lease.s(name) = value->text;
    }
    for (const auto& name : integers) {
      operation = "native journal integer type " + name;
      auto value = read_value(*key, name);
      if (!value) fail("The specified registry value does not exist.");
      if (value->type != "REG_DWORD") fail("Native forwarding lease integer type is invalid.");
      operation = "native journal integer value " + name;
      char* end = nullptr;
      const long long number = std::strtoll(value->text.c_str(), &end, 10);
      // Accepts both ways of writing 32 bits. 4294967295 is stored as -1 by the cast below, so as
      // an OwnerPid it then fails the test for a positive number.
      if (value->text.empty() || *end != '\0' || number < INT32_MIN || number > UINT32_MAX) fail("Native forwarding lease integer type is invalid.");
      // A DWORD reads as a signed 32-bit integer.
      lease.i(name) = static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
    }
    operation = "typed native journal validation";
    // An entry without Backend counts as WinNat, so its cleanup looks for a NAT table in place of
    // the firewall rules.
    if (!lease.strings.contains("Backend")) {
      lease.s("Backend") = kWinNat;
      lease.s("AdapterLuid") = "";
    }
    if (lease.s("Backend") != kAdapterOnly && lease.s("Backend") != kWinNat) fail("Native forwarding journal backend is invalid.");
    operation = "native journal ownership validation";
    const std::string& state = lease.s("State");
    // The identifier is stored again inside the values, and each copy must agree with the name of
    // the key. An entry copied or edited under another identifier is refused, so cleanup cannot be
    // pointed at the resources of a different lease.
    if (lease.s("AdapterGuid") != id || lease.s("NatName") != std::string(kNatPrefix) + id || lease.s("Prefix") != kVpnPrefix ||
        lease.i("ForwardingBefore") != 0 || lease.i("OwnerPid") <= 0 || lease.i("InterfaceIndex") < 0 ||
        (state != "Prepared" && state != "Active" && state != "Releasing")) {
      fail("Native forwarding lease ownership fields are invalid.");
    }
    const std::string& name = lease.s("AdapterName");
    // The name has to end in "-" and the lease's identifier. adapters depends on this ending, as
    // it reads a link's GUID from the last 36 characters of the alias.
    if (name.size() > 256 || !name.ends_with("-" + id) ||
        !std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; })) {
      fail("Native forwarding adapter name is invalid.");
    }
    operation = "native journal owner timestamp validation";
    {
      const std::string& ticks = lease.s("OwnerCreatedTicks");
      char* end = nullptr;
      // strtoll reports overflow through errno and does not clear it on success, so an old value
      // would look like a failure.
      errno = 0;
      const long long value = std::strtoll(ticks.c_str(), &end, 10);
      if (ticks.empty() || *end != '\0' || errno != 0 || value <= 0) fail("Native forwarding owner creation time is invalid.");
    }
    operation = "native journal ownership validation";
    const std::string& pnp = lease.s("AdapterPnp");
    // Empty is allowed, since the device is unknown between acquire and capture. The Active tests
    // below no longer allow it.
    if (pnp.size() > 200 || (!pnp.empty() && !wintun_instance(pnp))) fail("Native forwarding device instance is invalid.");
    const std::string& luid = lease.s("AdapterLuid");
    if (!luid.empty()) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long value = std::strtoull(luid.c_str(), &end, 10);
      // strtoull accepts leading spaces and a sign, and would turn "-1" into a huge number. The
      // test of the first character closes that gap.
      if (*end != '\0' || errno != 0 || value == 0 || !std::isdigit(static_cast<unsigned char>(luid[0]))) fail("Native forwarding adapter LUID is invalid.");
    }
    // activate does not write AdapterLuid; capture_adapter does. A lease therefore has to go
    // through Capture before Activate, or it cannot be read once it is Active.
    if (lease.s("Backend") == kAdapterOnly && state == "Active" && luid.empty()) fail("Active TUN adapter LUID ownership is incomplete.");
    if (state == "Active" && (pnp.empty() || lease.i("InterfaceIndex") <= 0)) fail("Active native forwarding ownership is incomplete.");
    const std::string& arguments = lease.s("TaskArguments");
    if (arguments.size() > 32'000 || !task_arguments(arguments)) fail("Native forwarding task arguments are invalid.");
    return lease;
  }

  // --- processes -------------------------------------------------------------------------------

  // The start time of a process in UTC as .NET ticks (100 ns since 0001-01-01); nullopt when none.
  static std::optional<std::int64_t> start_ticks(std::int64_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or ")", so the fields
    // are counted from the last ")". The text then continues two characters later with field 3.
    const std::size_t close = text.rfind(')');
    if (text.empty() || close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long start = 0;
    // Fields after the command: state is field 3, starttime field 22.
    for (int n = 3; n <= 22 && fields >> field; ++n) {
      if (n == 22) start = std::stoull(field);
    }
    std::ifstream machine("/proc/stat");
    std::string line;
    long long boot = 0;
    while (std::getline(machine, line)) {
      if (line.starts_with("btime ")) boot = std::stoll(line.substr(6));
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    constexpr std::int64_t kUnixEpochTicks = 621'355'968'000'000'000;
    // Adds three parts in 100 ns units: 1970 as .NET ticks, the boot time, and the process start
    // after boot. With 100 clock ticks a second, a start of 250 gives 250 * 10,000,000 / 100 =
    // 25,000,000, which is 2.5 seconds. Multiplying before dividing keeps the fraction.
    return kUnixEpochTicks + boot * 10'000'000 + static_cast<std::int64_t>(start) * 10'000'000 / hz;
  }

  void assert_owner_exited(Lease& lease) {
    Scope scope(*this, "Assert-OwnerExited");
    operation = "native lease owner liveness";
    // A lease already being released belongs to no running tunnel, so any later transition may
    // finish the cleanup whether its owner lives or not.
    if (lease.s("State") == "Releasing") return;
    auto started = start_ticks(lease.i("OwnerPid"));
    // A process identifier can be used again by another process, so the start time has to agree as
    // well. The same number with a different start time means the owner is gone.
    if (started && std::to_string(*started) == lease.s("OwnerCreatedTicks")) fail("Another live Ostrevane process owns native forwarding.");
  }

  // --- adapters, addresses, routes ---------------------------------------------------------------

  platform::netlink::Socket& netlink() {
    // Opened on first use, then kept for the life of the Machine. Fragments that never ask the
    // kernel about links do not depend on it.
    if (!netlink_) {
      auto opened = platform::netlink::Socket::open();
      if (!opened) fail("Windows network configuration is unavailable: " + opened.error().text());
      netlink_.emplace(std::move(*opened));
    }
    return *netlink_;
  }

  std::vector<Adapter> adapters() {
    std::vector<Adapter> found;
    auto ok = netlink().dump(RTM_GETLINK, AF_UNSPEC, [&](const nlmsghdr& h) {
      if (h.nlmsg_type != RTM_NEWLINK) return true;
      const auto* info = reinterpret_cast<const ifinfomsg*>(NLMSG_DATA(&h));
      Adapter a;
      a.index = static_cast<std::uint32_t>(info->ifi_index);
      std::string kind;
      platform::netlink::for_each_attribute(h, sizeof(ifinfomsg), [&](const rtattr& attr) {
        if (attr.rta_type == IFLA_IFNAME) a.ifname = platform::netlink::attribute_text(attr);
        if (attr.rta_type == IFLA_IFALIAS) a.name = platform::netlink::attribute_text(attr);
        if (attr.rta_type == IFLA_LINKINFO) {
          // Link information is a nested list of attributes. RTA_NEXT lowers left as it moves on,
          // and RTA_OK ends the walk when too little remains for another attribute.
          int left = static_cast<int>(RTA_PAYLOAD(&attr));
          for (const auto* nested = reinterpret_cast<const rtattr*>(RTA_DATA(&attr)); RTA_OK(nested, left); nested = RTA_NEXT(nested, left)) {
            if (nested->rta_type == IFLA_INFO_KIND) kind = platform::netlink::attribute_text(*nested);
          }
        }
      });
      // The size test comes first so that the subtraction cannot wrap. An alias such as "office-"
      // followed by a GUID yields that GUID in lower case.
      if (a.name.size() >= 36 && is_guid(a.name.substr(a.name.size() - 36))) {
        a.guid = lower(a.name.substr(a.name.size() - 36));
        // Builds the Windows form of the device instance from the GUID, so it passes
        // wintun_instance and is the same text each time the link is listed.
        a.pnp = "SWD\\WINTUN\\{" + upper(a.guid) + "}";
        // A tun link is reported under the service name that capture_adapter asks for. Another
        // kind keeps its own name and is refused there, even with a matching alias.
        a.service = kind == "tun" ? "wintun" : kind;
      }
      found.push_back(std::move(a));
      return true;
    });
    if (!ok) fail("Windows network configuration is unavailable: " + ok.error().text());
    return found;
  }

  // Returns a list, not one adapter, because callers treat none, one and several differently:
  // several means the identity is ambiguous. It also changes operation, which callers put back.
  std::vector<Adapter> owned_adapters(const std::string& id) {
    Scope scope(*this, "Get-OwnedAdapter");
    operation = "exact native adapter GUID query";
    std::vector<Adapter> owned;
    for (auto& a : adapters()) {
      if (!a.guid.empty() && a.guid == lower(id)) owned.push_back(std::move(a));
    }
    return owned;
  }

  std::optional<Adapter> adapter_by_index(std::uint32_t index) {
    for (auto& a : adapters()) {
      if (a.index == index) return std::move(a);
    }
    return std::nullopt;
  }

  std::vector<Address> addresses() {
    std::vector<Address> found;
    auto ok = netlink().dump(RTM_GETADDR, AF_UNSPEC, [&](const nlmsghdr& h) {
      if (h.nlmsg_type != RTM_NEWADDR) return true;
      const auto* info = reinterpret_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
      Address a{info->ifa_index, info->ifa_family, {}, info->ifa_prefixlen, info->ifa_flags};
      platform::netlink::for_each_attribute(h, sizeof(ifaddrmsg), [&](const rtattr& attr) {
        // The header has room for 8 flag bits only; this attribute carries all 32 and replaces
        // them.
        if (attr.rta_type == IFA_FLAGS) std::memcpy(&a.flags, RTA_DATA(&attr), 4);
        // On a point-to-point link IFA_ADDRESS is the other end and IFA_LOCAL our own. The local
        // one wins in either order: it overwrites an earlier address, and a later IFA_ADDRESS no
        // longer finds the field empty.
        if (attr.rta_type == IFA_LOCAL || (attr.rta_type == IFA_ADDRESS && a.address.empty())) a.address = address_text(a.family, RTA_DATA(&attr));
      });
      found.push_back(std::move(a));
      return true;
    });
    if (!ok) fail("Windows network configuration is unavailable: " + ok.error().text());
    return found;
  }

  std::vector<Route> routes() {
    std::vector<Route> found;
    auto ok = netlink().dump(RTM_GETROUTE, AF_UNSPEC, [&](const nlmsghdr& h) {
      if (h.nlmsg_type != RTM_NEWROUTE) return true;
      const auto* info = reinterpret_cast<const rtmsg*>(NLMSG_DATA(&h));
      // Local, broadcast and multicast entries describe addresses, not routes to networks.
      if (info->rtm_type == RTN_LOCAL || info->rtm_type == RTN_BROADCAST || info->rtm_type == RTN_MULTICAST || info->rtm_type == RTN_ANYCAST) return true;
      // A default route carries no destination attribute, so the zero address of its family is set
      // beforehand.
      Route r{0, info->rtm_family, info->rtm_family == AF_INET ? "0.0.0.0" : "::", info->rtm_dst_len, {}};
      platform::netlink::for_each_attribute(h, sizeof(rtmsg), [&](const rtattr& attr) {
        if (attr.rta_type == RTA_OIF) std::memcpy(&r.index, RTA_DATA(&attr), 4);
        if (attr.rta_type == RTA_DST) r.destination = address_text(r.family, RTA_DATA(&attr));
        if (attr.rta_type == RTA_GATEWAY) r.gateway = address_text(r.family, RTA_DATA(&attr));
      });
      found.push_back(std::move(r));
      return true;
    });
    if (!ok) fail("Windows network configuration is unavailable: " + ok.error().text());
    return found;
  }

  static bool prefix_overlap(const std::string& a, int length_a, const std::string& b, int length_b) {
    unsigned char x[16] = {}, y[16] = {};
    const int family_a = a.find(':') == std::string::npos ? AF_INET : AF_INET6;
    const int family_b = b.find(':') == std::string::npos ? AF_INET : AF_INET6;
    // Different families, or a text that is no address, count as no overlap.
    if (family_a != family_b || ::inet_pton(family_a, a.c_str(), x) != 1 || ::inet_pton(family_b, b.c_str(), y) != 1) return false;
    int bits = std::min(length_a, length_b);
    for (int i = 0; i < (family_a == AF_INET ? 4 : 16) && bits > 0; ++i) {
      const int take = std::min(8, bits);
      // Keeps the leading bits of the last, partly used byte: with 4 bits left the mask is 0xF0.
      const auto mask = static_cast<unsigned char>((0xFF << (8 - take)) & 0xFF);
      if ((x[i] & mask) != (y[i] & mask)) return false;
      bits -= take;
    }
    return true;
  }

  // owned is the interface whose own addresses and routes do not count as a conflict. With nullopt
  // the comparison is unequal for every index, so before the adapter exists each match is a
  // collision.
  void assert_network_available(std::optional<std::uint32_t> owned) {
    Scope scope(*this, "Assert-TunnelNetworkAvailable");
    operation = "reserved TUN subnet collision check";
    const std::pair<const char*, int> reserved[] = {{"10.77.0.0", 24}, {"fd77:a7c1:5e3b::", 64}};
    for (const auto& [network, length] : reserved) {
      for (const auto& a : addresses()) {
        if (a.index != owned && prefix_overlap(a.address, a.prefix, network, length)) {
          fail("Another adapter overlaps a reserved Ostrevane tunnel subnet. Choose userspace mode or resolve the address conflict without changing other networks automatically.");
        }
      }
      for (const auto& r : routes()) {
        // A default route has prefix length 0 and would overlap everything, so it is left out.
        if (r.prefix != 0 && r.index != owned && prefix_overlap(r.destination, r.prefix, network, length)) {
          fail("Another route overlaps a reserved Ostrevane tunnel subnet. Choose userspace mode or resolve the route conflict without changing other networks automatically.");
        }
      }
    }
  }

  void assert_addresses_and_routes(std::uint32_t index) {
    Scope scope(*this, "Assert-TunnelAddressesAndRoutes");
    const std::tuple<int, const char*, const char*, int> families[] = {{AF_INET, "10.77.0.1", "10.77.0.0", 24},
                                                                      {AF_INET6, "fd77:a7c1:5e3b::1", "fd77:a7c1:5e3b::", 64}};
    for (const auto& [family, gateway, network, length] : families) {
      std::vector<Address> mine;
      for (auto& a : addresses()) {
        if (a.index == index && a.family == family && a.address == gateway) mine.push_back(a);
      }
      // An address in one of these states cannot yet, or should no longer, be used. The check
      // comes right after the addresses are added, with no waiting, and relies on activate and
      // isolate having turned duplicate address detection off.
      constexpr std::uint32_t kNotPreferred = IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED;
      if (mine.size() != 1 || mine[0].prefix != length || (mine[0].flags & kNotPreferred) != 0) fail("Owned TUN gateway address is not ready for host access.");
      int count = 0;
      bool direct = true;
      for (const auto& r : routes()) {
        if (r.index == index && r.family == family && r.destination == network && r.prefix == length) {
          ++count;
          direct = direct && r.gateway.empty();
        }
      }
      // There must be exactly one route to the network over this interface and it must have no
      // gateway. A second one, or one through a router, could send replies elsewhere.
      if (count != 1 || !direct) fail("Owned TUN connected return route is unavailable.");
    }
  }

  void assert_adapter_name_available(const std::string& name) {
    Scope scope(*this, "Assert-AdapterNameAvailable");
    operation = "existing Windows adapter name preflight";
    for (const auto& a : adapters()) {
      // Both the alias and the kernel name are compared, since either may be what the user sees as
      // the adapter's name.
      if (a.name == name || a.ifname == name) fail("The configured tunnel name belongs to an existing adapter. Ostrevane will not open or modify it.");
    }
  }

  void assert_available(const std::string& name) {
    Scope scope(*this, "Assert-Available");
    // The three checks only read. They run before acquire makes its directory, journal entry and
    // task, so a machine that cannot take the tunnel is refused before those changes.
    assert_firewall_policy();
    assert_network_available(std::nullopt);
    assert_adapter_name_available(name);
  }

  static fs::path sysctl(int family, const std::string& ifname, std::string_view setting) {
    return fs::path("/proc/sys/net") / (family == AF_INET ? "ipv4" : "ipv6") / "conf" / ifname / std::string(setting);
  }
  static bool write_sysctl(const fs::path& path, std::string_view value) {
    std::ofstream out(path);
    out << value;
    // The stream buffers the text, so the kernel's answer shows in its state only after the flush.
    // Without it a refused value would look written.
    out.flush();
    return static_cast<bool>(out);
  }
  static std::string read_sysctl(const fs::path& path) {
    std::ifstream in(path);
    // Extraction stops at the line feed the kernel adds. An unreadable setting leaves the text
    // empty, which does not equal "0" and so fails the callers' tests.
    std::string value;
    in >> value;
    return value;
  }

  // --- the firewall ----------------------------------------------------------------------------

  nft::Session& nft() { return nft_; }
  json ruleset() {
    auto rules = nft_.ruleset();
    if (!rules) fail("Windows firewall is unavailable: " + rules.error());
    return std::move(*rules);
  }
  void apply(const json& commands, std::string_view failure) {
    // The caller's Windows-style text is reported in place of the nftables message.
    if (auto ok = nft_.apply(commands); !ok) fail(std::string(failure));
  }

  // True when the rule's expressions hold a drop verdict and a match on 10.77.0.0/24.
  static bool blocks_tunnel(const json& rule) {
    bool drop = false, prefix = false;
    for (const auto& e : rule.value("expr", json::array())) {
      if (e.contains("drop")) drop = true;
      if (e.contains("match")) {
        const auto& right = e["match"].value("right", json());
        if (right.is_object() && right.contains("prefix") && right["prefix"].value("addr", "") == "10.77.0.0" && right["prefix"].value("len", 0) == 24) prefix = true;
      }
    }
    return drop && prefix;
  }
  static bool owned_table(const json& object) {
    // A rule or chain names its table under "table", while a table object has only "name". The
    // fallback lets one test serve all three.
    return object.value("family", "") == "inet" && object.value("table", object.value("name", "")) == kOwnedTable;
  }

  void assert_firewall_policy() {
    Scope scope(*this, "Assert-TunnelFirewallPolicy");
    operation = "Windows host firewall policy preflight";
    const json objects = ruleset();
    for (const auto& object : objects) {
      if (object.contains("chain")) {
        const auto& chain = object["chain"];
        // In nftables a packet has to pass every base chain on a hook, so an accept in the owned
        // table cannot undo a drop policy in another input chain. The setup is refused early for
        // that reason.
        if (!owned_table(chain) && chain.value("hook", "") == "input" && chain.value("policy", "") == "drop") {
          fail("Windows firewall policy prevents scoped TUN host access rules. Ask the policy administrator to permit this access or choose userspace mode; Ostrevane will not change managed firewall policy.");
        }
      }
    }
    for (const auto& object : objects) {
      if (object.contains("rule") && !owned_table(object["rule"]) && blocks_tunnel(object["rule"])) {
        fail("An existing Windows firewall rule explicitly blocks this application. Allow Ostrevane in your firewall settings or choose userspace mode; existing block rules will not be changed automatically.");
      }
    }
  }

  // The comment is the rule's identity, and nftables does not keep it unique. Callers therefore
  // look at how many come back.
  std::vector<json> firewall_rules(const std::string& name) {
    std::vector<json> found;
    for (const auto& object : ruleset()) {
      if (object.contains("rule") && object["rule"].value("comment", "") == name) found.push_back(object["rule"]);
    }
    return found;
  }

  // The scope of an owned rule as nftables lists it.
  struct RuleScope {
    std::string interface, source, destination, protocol, verdict;
    // Set by any expression outside the expected forms: an operator other than "==", another
    // match, or another statement. A rule that someone extended is thereby told apart from the
    // owned one even if the five known fields still fit.
    bool other = false;
  };
  static RuleScope scope_of(const json& rule) {
    RuleScope s;
    for (const auto& e : rule.value("expr", json::array())) {
      if (e.contains("accept")) {
        s.verdict = "accept";
      } else if (e.contains("match")) {
        const auto& m = e["match"];
        const auto& left = m.value("left", json());
        const auto& right = m.value("right", json());
        if (m.value("op", "") != "==") {
          s.other = true;
        } else if (left.contains("meta") && left["meta"].value("key", "") == "iifname" && right.is_string()) {
          s.interface = right.get<std::string>();
        } else if (left.contains("meta") && left["meta"].value("key", "") == "l4proto" && right.is_string()) {
          s.protocol = right.get<std::string>();
        } else if (left.contains("payload") && left["payload"].value("protocol", "") == "ip" && left["payload"].value("field", "") == "saddr" &&
                   right.is_object() && right.contains("prefix")) {
          s.source = right["prefix"].value("addr", "") + "/" + std::to_string(right["prefix"].value("len", 0));
        } else if (left.contains("payload") && left["payload"].value("protocol", "") == "ip" && left["payload"].value("field", "") == "daddr" && right.is_string()) {
          s.destination = right.get<std::string>();
        } else {
          s.other = true;
        }
      } else {
        s.other = true;
      }
    }
    return s;
  }
  static std::string l4(std::string_view protocol) { return protocol == "ICMPv4" ? "icmp" : lower(std::string(protocol)); }

  // Checked before an owned rule is deleted and after one is made. The first test covers who the
  // rule belongs to, the second what it lets through; either failing means it is no longer the
  // rule this lease wrote, and it is left alone.
  void assert_firewall_rule(const json& rule, const std::string& id, Lease& lease, std::string_view protocol) {
    Scope scope(*this, "Assert-TunnelFirewallRule");
    const std::string name = std::string(kRulePrefix) + id + "-" + std::string(protocol);
    const RuleScope s = scope_of(rule);
    if (!owned_table(rule) || rule.value("chain", "") != kGroup || rule.value("comment", "") != name || s.verdict != "accept") {
      fail("Owned TUN firewall rule identity changed; modification refused.");
    }
    // The interface is named by the kernel name of the owned adapter; with the adapter gone, by
    // the name the host gives every owned link: "vtl" and the identifier's first 12 hex digits.
    const std::string saved = operation;
    // This lookup sets its own operation, which is why the caller's text is saved before and put
    // back after.
    auto owned = owned_adapters(id);
    operation = saved;
    // For an identifier that begins 0a1b2c3d-4e5f the name is vtl0a1b2c3d4e5f. Its 15 characters
    // are the most a Linux interface name can have.
    std::string hex;
    for (char c : lower(id)) {
      if (c != '-' && hex.size() < 12) hex += c;
    }
    const bool interface_ok = s.interface == (owned.empty() ? "vtl" + hex : owned[0].ifname);
    if (s.other || !interface_ok || s.source != kVpnPrefix || s.destination != kGateway4 || s.protocol != l4(protocol)) {
      fail("Owned TUN firewall rule scope changed; modification refused.");
    }
    (void)lease;
  }

  static json table_object() { return {{"table", {{"family", "inet"}, {"name", kOwnedTable}}}}; }

  void add_firewall(const std::string& id, Lease& lease) {
    Scope scope(*this, "Add-OwnedTunnelFirewall");
    assert_firewall_policy();
    operation = "owned TUN host firewall access";
    // All three names are checked before anything is added, since a rule with the same comment
    // could not later be told from the one made here.
    for (const char* protocol : kProtocols) {
      if (!firewall_rules(std::string(kRulePrefix) + id + "-" + protocol).empty()) {
        fail("The exact TUN firewall rule name already exists; ownership cannot be established.");
      }
    }
    auto owned = owned_adapters(id);
    operation = "owned TUN host firewall access";
    if (owned.size() != 1 || owned[0].name != lease.s("AdapterName")) fail("Windows rejected the owned TUN firewall rule.");
    // nftables accepts adding a table that is already there, so it does not matter that isolate
    // has made this one before.
    json batch = json::array({{{"add", table_object()}},
                              {{"add", {{"chain", {{"family", "inet"}, {"table", kOwnedTable}, {"name", kGroup}, {"type", "filter"},
                                                   {"hook", "input"}, {"prio", 0}, {"policy", "accept"}}}}}}});
    for (const char* protocol : kProtocols) {
      // These five expressions are the ones scope_of understands: interface, source network,
      // destination address, protocol, accept. A change here has to be made there and in
      // assert_firewall_rule too, or the check after adding will refuse the rule.
      json expr = json::array({
          {{"match", {{"op", "=="}, {"left", {{"meta", {{"key", "iifname"}}}}}, {"right", owned[0].ifname}}}},
          {{"match", {{"op", "=="}, {"left", {{"payload", {{"protocol", "ip"}, {"field", "saddr"}}}}}, {"right", {{"prefix", {{"addr", "10.77.0.0"}, {"len", 24}}}}}}}},
          {{"match", {{"op", "=="}, {"left", {{"payload", {{"protocol", "ip"}, {"field", "daddr"}}}}}, {"right", kGateway4}}}},
          {{"match", {{"op", "=="}, {"left", {{"meta", {{"key", "l4proto"}}}}}, {"right", l4(protocol)}}}},
          {{"accept", nullptr}},
      });
      batch.push_back({{"add", {{"rule", {{"family", "inet"}, {"table", kOwnedTable}, {"chain", kGroup}, {"expr", expr},
                                          {"comment", std::string(kRulePrefix) + id + "-" + protocol}}}}}});
    }
    apply(batch, "Windows rejected the owned TUN firewall rule.");
    // Reads the rules back and checks them, so the lease becomes Active only with rules that are
    // really listed as intended.
    for (const char* protocol : kProtocols) {
      auto active = firewall_rules(std::string(kRulePrefix) + id + "-" + protocol);
      if (active.size() != 1) fail("Windows did not activate the owned TUN firewall rule.");
      assert_firewall_rule(active[0], id, lease, protocol);
    }
  }

  void remove_firewall(const std::string& id, Lease& lease) {
    Scope scope(*this, "Remove-OwnedTunnelFirewall");
    operation = "exact owned TUN firewall cleanup";
    // The first pass checks every rule that is found and the second deletes. One changed rule
    // therefore stops the cleanup before any rule is gone. Rules that are already missing are
    // passed over, which lets an interrupted cleanup be repeated.
    std::vector<json> marked;
    for (const char* protocol : kProtocols) {
      auto rules = firewall_rules(std::string(kRulePrefix) + id + "-" + protocol);
      if (rules.size() > 1) fail("Owned TUN firewall rule identity is ambiguous.");
      if (rules.size() == 1) {
        assert_firewall_rule(rules[0], id, lease, protocol);
        operation = "exact owned TUN firewall cleanup";
        marked.push_back(rules[0]);
      }
    }
    for (const auto& rule : marked) {
      // Deletes by handle, which names this one rule within its chain.
      apply(json::array({{{"delete", {{"rule", {{"family", "inet"}, {"table", kOwnedTable}, {"chain", kGroup}, {"handle", rule.value("handle", 0)}}}}}}}),
            "Windows has not removed the owned TUN firewall rule.");
      if (!firewall_rules(rule.value("comment", "")).empty()) fail("Windows has not removed the owned TUN firewall rule.");
    }
    drop_empty_table();
  }

  // The owned table goes with its last rule.
  void drop_empty_table() {
    // The isolation chain has rules in the same table, so after remove_firewall the table usually
    // stays. remove_owned_lease calls this again once the isolation is gone.
    bool present = false, rules = false;
    for (const auto& object : ruleset()) {
      if (object.contains("table") && owned_table(object["table"])) present = true;
      if (object.contains("rule") && owned_table(object["rule"])) rules = true;
    }
    if (present && !rules) apply(json::array({{{"delete", table_object()}}}), "Windows has not removed the owned TUN firewall rule.");
  }

  static std::string isolation_chain(const std::string& id) { return "isolation-" + id; }

  void isolate(const std::string& id, const Adapter& adapter) {
    operation = "owned TUN host isolation";
    const char* failure = "Windows did not isolate the owned TUN interface for local host access.";
    for (int family : {AF_INET, AF_INET6}) {
      // Forwarding is turned off for the interface in both families, and each setting is read back
      // because the result matters, not the write.
      if (!write_sysctl(sysctl(family, adapter.ifname, "forwarding"), "0")) fail(failure);
      if (read_sysctl(sysctl(family, adapter.ifname, "forwarding")) != "0") fail(failure);
    }
    // With no probes sent, the IPv6 gateway address need not wait in the tentative state, which
    // the readiness check would refuse.
    if (!write_sysctl(sysctl(AF_INET6, adapter.ifname, "dad_transmits"), "0") || read_sysctl(sysctl(AF_INET6, adapter.ifname, "dad_transmits")) != "0") fail(failure);
    // No packet is passed on through the owned interface, whatever the machine's forwarding.
    json batch = json::array({{{"add", table_object()}},
                              {{"add", {{"chain", {{"family", "inet"}, {"table", kOwnedTable}, {"name", isolation_chain(id)}, {"type", "filter"},
                                                   {"hook", "forward"}, {"prio", 0}, {"policy", "accept"}}}}}}});
    // One rule for packets coming in through the tunnel and one for those going out. A drop here
    // is final, whatever chains of other tables accept.
    for (const char* side : {"iifname", "oifname"}) {
      batch.push_back({{"add", {{"rule", {{"family", "inet"}, {"table", kOwnedTable}, {"chain", isolation_chain(id)},
                                          {"expr", json::array({{{"match", {{"op", "=="}, {"left", {{"meta", {{"key", side}}}}}, {"right", adapter.ifname}}}},
                                                                {{"drop", nullptr}}})}}}}}});
    }
    apply(batch, failure);
  }

  // A missing chain is not an error, so a cleanup that was interrupted after this step can run
  // again.
  void remove_isolation(const std::string& id) {
    for (const auto& object : ruleset()) {
      if (object.contains("chain") && owned_table(object["chain"]) && object["chain"].value("name", "") == isolation_chain(id)) {
        apply(json::array({{{"delete", {{"chain", {{"family", "inet"}, {"table", kOwnedTable}, {"name", isolation_chain(id)}}}}}}}),
              "Windows has not removed the owned tunnel adapter; exit code 1: isolation could not be removed");
      }
    }
  }

  // --- runtime directory, tasks ------------------------------------------------------------------

  void assert_runtime_acl(const fs::path& path) {
    Scope scope(*this, "Assert-NativeRuntimeAcl");
    struct stat st {};
    // lstat describes the path itself and not a link's target, which is what allows the next line
    // to refuse a link.
    if (::lstat(path.c_str(), &st) != 0) fail("Cannot find path '" + path.string() + "' because it does not exist.");
    if (S_ISLNK(st.st_mode)) fail("Native runtime path is a reparse point.");
    if (st.st_uid != 0) fail("Native runtime owner is not trusted.");
    if ((st.st_mode & 022) != 0) fail("Native runtime permits untrusted writes.");
  }

  void prepare_runtime() {
    Scope scope(*this, "Prepare-NativeRuntime");
    const fs::path dir = system_root_ / "OstrevaneNative";
    // A directory that already exists is accepted only if it passes the same owner and mode test
    // as a new one.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("Native runtime directory cannot be created: " + std::string(std::strerror(errno)));
    assert_runtime_acl(dir);
  }

  fs::path task_file(const std::string& id) const { return system_root_ / "System32" / "Tasks" / (std::string(kTaskPrefix) + id); }

  // The task's settings, one "Name=value" a line.
  std::optional<std::map<std::string, std::string>> owned_task(const std::string& id) {
    // Has three results: nullopt when there is no file, an empty map when something other than a
    // regular file has the name, and the settings otherwise. The empty map keeps such an object
    // from being taken for a free name.
    Scope scope(*this, "Get-OwnedTask");
    operation = "exact native task query";
    const fs::path file = task_file(id);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;
      fail("Exact native cleanup task lookup failed: " + std::string(std::strerror(errno)));
    }
    std::map<std::string, std::string> task;
    if (!S_ISREG(st.st_mode)) return task;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t eq = line.find('=');
      // Splits at the first "=" only. The encoded command in Arguments may end in "=" padding,
      // which stays part of the value.
      if (eq != std::string::npos) task[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return task;
  }

  void assert_task_acl(const std::string& id) {
    Scope scope(*this, "Assert-TaskAcl");
    operation = "native task descriptor query";
    const fs::path file = task_file(id);
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) fail("Native forwarding cleanup task owner or DACL is not trusted.");
    if (S_ISLNK(st.st_mode)) fail("Native forwarding task file is a reparse point.");
    if (!S_ISREG(st.st_mode) || st.st_uid != 0) fail("Native forwarding task file ACL is not protected.");
    // Nobody but root may even read the file: 0600 passes, 0644 leaves 044 and fails.
    if ((st.st_mode & 077) != 0) fail("Native forwarding task file grants untrusted access.");
    auto task = owned_task(id);
    operation = "native task descriptor query";
    // The Security line is added by the second write in acquire. A task that lacks it, or has
    // other text there, is not accepted as this program's own.
    if (!task || task->operator[]("Security") != kTaskSecurity) fail("Native forwarding cleanup task owner or DACL is not trusted.");
  }

  std::optional<std::map<std::string, std::string>> assert_owned_task(const std::string& id, Lease* lease) {
    Scope scope(*this, "Assert-OwnedTask");
    auto task = owned_task(id);
    if (!task) return std::nullopt;
    assert_task_acl(id);
    auto& t = *task;
    // Compares every setting that decides what runs, as whom and when. A setting that is missing
    // reads as empty text and so does not match. Without a lease to compare with, a task that
    // exists is refused.
    if (lease == nullptr || t["Execute"] != preamble_["powershell_text"] || t["Arguments"] != lease->s("TaskArguments") ||
        t["WorkingDirectory"] != preamble_["system_text"] || t["Trigger"] != "MSFT_TaskBootTrigger" ||
        (t["UserId"] != "SYSTEM" && t["UserId"] != "S-1-5-18") || t["Description"] != std::string(kTaskDescription) + id) {
      fail("Native forwarding cleanup task no longer matches its owner.");
    }
    return task;
  }

  void remove_owned_task(const std::string& id, Lease* lease) {
    Scope scope(*this, "Remove-OwnedTask");
    // Without a task there is nothing to do. One that fails the comparison throws inside the
    // condition, so the unlink is reached only for this lease's own task.
    if (assert_owned_task(id, lease)) {
      if (::unlink(task_file(id).c_str()) != 0 && errno != ENOENT) fail("The task could not be unregistered: " + std::string(std::strerror(errno)));
    }
  }

  // --- leases ----------------------------------------------------------------------------------

  void capture_adapter(const ks::Key& root, const std::string& id, Lease& lease, const Adapter& adapter) {
    Scope scope(*this, "Capture-PreparedAdapter");
    // The first call records the device; once AdapterPnp is filled, a call only compares. This
    // makes it harmless for cleanup to call it again on a captured lease.
    if (lease.s("AdapterPnp").empty()) {
      const std::string& state = lease.s("State");
      if ((state != "Prepared" && state != "Releasing") || adapter.name != lease.s("AdapterName") || adapter.pnp.size() > 200 ||
          !wintun_instance(adapter.pnp)) {
        fail("Prepared native adapter no longer matches its exact owner.");
      }
      // Looks the device up again by the lease's identifier, so that exactly one tun link with
      // that GUID must exist, and it must be the one passed in.
      auto devices = owned_adapters(id);
      if (devices.size() != 1 || devices[0].service != "wintun" || devices[0].pnp != adapter.pnp) {
        fail("Prepared native adapter is not the exact owned Wintun device.");
      }
      auto key = open_subkey(root, id, false);
      if (!key) fail("Native forwarding device ownership was not durably captured; device removal refused.");
      // The journal is written before the copy in memory, so a failed write leaves the lease
      // object without a claim that was not stored.
      write_string(*key, "AdapterPnp", adapter.pnp);
      write_dword(*key, "InterfaceIndex", adapter.index);
      // The interface index serves as the LUID here. It is a decimal number above 0, the form
      // read_lease demands.
      if (lease.s("Backend") == kAdapterOnly) write_string(*key, "AdapterLuid", std::to_string(adapter.index));
      lease.s("AdapterPnp") = adapter.pnp;
      lease.i("InterfaceIndex") = adapter.index;
      if (lease.s("Backend") == kAdapterOnly) lease.s("AdapterLuid") = std::to_string(adapter.index);
    }
    if (lease.s("AdapterPnp") != adapter.pnp) fail("Native forwarding device ownership was not durably captured; device removal refused.");
  }

  // Looks in the ip family, unlike the owned inet table. No match gives a null value, which
  // callers test with is_null.
  json nat_table(const std::string& name) {
    for (const auto& object : ruleset()) {
      if (object.contains("table") && object["table"].value("family", "") == "ip" && object["table"].value("name", "") == name) return object["table"];
    }
    return nullptr;
  }

  void remove_owned_lease(const ks::Key& root, const std::string& id, Lease& lease) {
    Scope scope(*this, "Remove-OwnedLease");
    operation = "native lease cleanup state transition";
    {
      auto key = open_subkey(root, id, false);
      if (!key) fail("Native forwarding lease disappeared during cleanup.");
      // Stored before anything is removed. If the cleanup stops halfway, the next transition sees
      // Releasing, passes the owner test and goes on with it.
      write_string(*key, "State", "Releasing");
    }
    lease.s("State") = "Releasing";
    auto owned = owned_adapters(id);
    if (owned.size() > 1) fail("Native forwarding adapter identity is ambiguous.");
    if (owned.size() == 1) {
      // A lease interrupted before Capture has no device on record yet. It is recorded now, under
      // the same identity checks, before the link may be deleted.
      capture_adapter(root, id, lease, owned[0]);
      if (lease.s("Backend") == kWinNat) {
        const fs::path forwarding = sysctl(AF_INET, owned[0].ifname, "forwarding");
        if (read_sysctl(forwarding) != "0") (void)write_sysctl(forwarding, "0");
      }
    }
    if (lease.s("Backend") == kWinNat) {
      operation = "legacy owned native NAT cleanup";
      const std::string name = lease.s("NatName");
      if (!nat_table(name).is_null()) {
        bool prefix = false;
        for (const auto& object : ruleset()) {
          if (!object.contains("rule") || object["rule"].value("family", "") != "ip" || object["rule"].value("table", "") != name) continue;
          // The table counts as the lease's own only if one of its rules still has the journal's
          // prefix as its source. The name alone is not enough to delete it.
          if (scope_of(object["rule"]).source == lease.s("Prefix")) prefix = true;
        }
        if (!prefix) fail("Native forwarding NAT identity changed; removal refused.");
        apply(json::array({{{"delete", {{"table", {{"family", "ip"}, {"name", name}}}}}}}), "Native forwarding NAT identity changed; removal refused.");
      }
    } else {
      // Runs while the link still exists, so the rules can be checked against its real kernel
      // name.
      remove_firewall(id, lease);
    }
    operation = "native lease cleanup state transition";
    remove_isolation(id);
    drop_empty_table();
    if (owned.size() == 1) {
      auto removed = platform::netlink::delete_link(netlink(), owned[0].index);
      // A link that vanished in the meantime counts as removed. The code and text are used only
      // for the message; what decides is whether the adapter is still listed.
      const int code = removed || removed.error().code() == ENODEV ? 0 : 1;
      const std::string output = removed ? "Device removed successfully." : removed.error().text();
      if (!owned_adapters(id).empty()) {
        operation = "native lease cleanup state transition";
        fail("Windows has not removed the owned tunnel adapter; exit code " + std::to_string(code) + ": " + output);
      }
    }
    const fs::path stage = system_root_ / "OstrevaneNative" / ("wintun-stage-" + id + ".tmp");
    struct stat st {};
    if (::lstat(stage.c_str(), &st) == 0) {
      // The directory is checked before the file, and both must belong to root and be closed to
      // writes by others.
      assert_runtime_acl(stage.parent_path());
      assert_runtime_acl(stage);
      if (::unlink(stage.c_str()) != 0 && errno != ENOENT) fail("The driver staging file could not be removed: " + std::string(std::strerror(errno)));
    }
    // The boot task goes only after network resources and staging file are gone. Until then it can
    // still finish the work if this run breaks off.
    remove_owned_task(id, &lease);
    operation = "native lease cleanup state transition";
    // The journal entry goes last, because it is the only record of what the lease owns. Any
    // failure above leaves it for the next recovery.
    delete_subkey(root, id);
  }

  void remove_incomplete(const ks::Key& root, const std::string& id) {
    Scope scope(*this, "Remove-IncompleteUnmutatedLease");
    operation = "stale native lease recovery";
    if (!is_guid(id)) fail("Partial native forwarding lease identifier is invalid.");
    // Starts as WinNat, the meaning read_lease gives to an entry without Backend, so an entry cut
    // off before that value was written also gets the NAT check.
    std::string backend(kWinNat);
    {
      auto key = open_subkey(root, id, false);
      if (!key) return;
      assert_lease_acl(*key);
      operation = "stale native lease recovery";
      if (auto value = read_value(*key, "Backend")) {
        if (value->type != "REG_SZ") fail("Partial native journal backend type is invalid.");
        backend = value->text;
        if (backend != kAdapterOnly && backend != kWinNat) fail("Partial native journal backend is invalid.");
      }
    }
    // Such an entry can be dropped only if no adapter and no task carry its identifier. Finding
    // one means the lease had got further than its values show, and deleting the entry would lose
    // track of that resource.
    const bool adapter = !owned_adapters(id).empty();
    const bool task = owned_task(id).has_value();
    operation = "stale native lease recovery";
    if (adapter || task) fail("Partial native forwarding lease has OS resources and cannot be discarded safely.");
    if (backend == kWinNat && !nat_table(std::string(kNatPrefix) + id).is_null()) fail("Partial legacy native forwarding lease still owns a NAT resource.");
    delete_subkey(root, id);
  }

  void recover_stale_lease() {
    Scope scope(*this, "Recover-StaleLease");
    operation = "stale native lease recovery";
    auto root = open_lease_root(false);
    if (!root) return;
    operation = "stale native lease recovery";
    auto ids = ks::subkey_names(*root);
    if (!ids) fail(ids.error().text());
    // acquire adds an entry only to an empty journal, so two can never be its work, and none is
    // touched then.
    if (ids->size() > 1) fail("Native forwarding registry has more than one owner.");
    for (const auto& id : *ids) {
      std::optional<Lease> lease;
      try {
        lease = read_lease(*root, id);
      } catch (const Thrown& thrown) {
        // Only an entry with the wrong number of values is treated as unfinished. Any other
        // failure means its content cannot be relied on and stops the transition.
        if (thrown.type != kInvalidData) throw;
        remove_incomplete(*root, id);
        continue;
      }
      if (!lease) continue;
      // Throws while the owner still runs, which ends the whole transition: a second tunnel cannot
      // start beside a live one.
      assert_owner_exited(*lease);
      remove_owned_lease(*root, id, *lease);
    }
  }

  // --- the fragments ---------------------------------------------------------------------------

  void acquire(const Holes& holes) {
    const std::string id = holes.at("id");
    const std::string& name = holes.at("name_text");
    const auto pid = static_cast<std::uint32_t>(std::stoul(holes.at("pid")));
    at("Recover-StaleLease");
    // Comes before the availability checks, since the adapter, addresses or name left by a dead
    // lease would otherwise be reported as conflicts.
    recover_stale_lease();
    at("$operation='native availability preflight'");
    operation = "native availability preflight";
    at("Assert-Available");
    assert_available(name);
    operation = "protected native runtime directory";
    at("Prepare-NativeRuntime");
    prepare_runtime();
    at("$root=Open-LeaseRoot $true");
    auto root = open_lease_root(true);
    at("A native forwarding lease already exists.");
    auto existing = ks::subkey_names(*root);
    if (!existing) fail(existing.error().text());
    if (!existing->empty()) fail("A native forwarding lease already exists.");
    at("$owner=Get-Process");
    // The start time is taken now, while the owner runs, and stored beside its identifier.
    // assert_owner_exited later compares the two.
    auto started = start_ticks(pid);
    if (!started) fail("Cannot find a process with the process identifier " + std::to_string(pid) + ".");
    at("[Console]::In.ReadToEnd()");
    // The task's encoded release command comes through standard input, which is read to its end.
    // The caller has to close its side or this waits.
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const std::string arguments = std::string(kTaskArgumentsHead) + input;
    // The task runs as SYSTEM at boot: register nothing but this lease's own owner-checked
    // Release, composed with this script's trusted paths, whatever the input claims.
    if (!is_own_release(input, id, preamble_)) {
      operation = "native cleanup task command";
      fail("The native cleanup task command is not this lease's release.");
    }
    at("$key=$root.CreateSubKey");
    auto key = open_subkey(*root, id, true);
    at("Assert-LeaseAcl $key");
    assert_lease_acl(*key);
    at("$key.SetValue('Backend'");
    // The 13 values are written one at a time, and read_lease counts them. A run that stops before
    // the last one leaves an entry that recovery recognises as incomplete, at a point where no
    // task has been registered yet.
    write_string(*key, "Backend", kAdapterOnly);
    write_string(*key, "AdapterLuid", "");
    write_string(*key, "AdapterName", holes.at("adapter_name"));
    write_string(*key, "AdapterGuid", id);
    write_string(*key, "AdapterPnp", "");
    write_string(*key, "NatName", std::string(kNatPrefix) + id);
    write_string(*key, "Prefix", kVpnPrefix);
    write_string(*key, "OwnerCreatedTicks", std::to_string(*started));
    write_dword(*key, "OwnerPid", pid);
    // 0 stands for not yet known until capture or activate stores the real index; an Active lease
    // with 0 is refused.
    write_dword(*key, "InterfaceIndex", 0);
    write_dword(*key, "ForwardingBefore", 0);
    write_string(*key, "State", "Prepared");
    write_string(*key, "TaskArguments", arguments);
    operation = "native cleanup task lookup";
    at("if ($null -ne (Get-OwnedTask $id))");
    // The name contains the lease's identifier, but a file could be there all the same, and
    // replace would overwrite it.
    if (owned_task(id)) {
      operation = "native cleanup task lookup";
      fail("The cleanup task name already belongs to another task.");
    }
    operation = "native cleanup task registration";
    at("Register-ScheduledTask");
    const fs::path tasks = system_root_ / "System32" / "Tasks";
    if (::mkdir(tasks.c_str(), 0755) != 0 && errno != EEXIST) fail("The task folder is unavailable: " + std::string(std::strerror(errno)));
    // These lines are read back by owned_task and compared by assert_owned_task. A changed name or
    // value here has to be changed there too, or the lease could not remove its own task.
    const std::string task = "Execute=" + preamble_["powershell_text"] + "\nArguments=" + arguments + "\nWorkingDirectory=" +
                             preamble_["system_text"] + "\nTrigger=MSFT_TaskBootTrigger\nExecutionTimeLimit=" + holes.at("limit") +
                             "\nStartWhenAvailable=True\nAllowStartIfOnBatteries=True\nDontStopIfGoingOnBatteries=True\nUserId=SYSTEM\n"
                             "LogonType=ServiceAccount\nRunLevel=Highest\nDescription=" +
                             std::string(kTaskDescription) + id + "\n";
    if (auto ok = platform::private_file::replace(task_file(id), task); !ok) fail("The task could not be registered: " + ok.error().text());
    operation = "native cleanup task access control";
    at("Protect-Task");
    {
      Scope scope(*this, "Protect-Task");
      // Writes the whole file again, now with the Security line, and then checks the result as
      // later readers will.
      if (auto ok = platform::private_file::replace(task_file(id), task + "Security=" + std::string(kTaskSecurity) + "\n"); !ok) {
        fail("The task could not be protected: " + ok.error().text());
      }
      assert_task_acl(id);
    }
  }

  void capture(const Holes& holes) {
    const std::string id = holes.at("id");
    const auto index = static_cast<std::uint32_t>(std::stoul(holes.at("index")));
    at("$root=Open-LeaseRoot $false");
    auto root = open_lease_root(false);
    at("if ($null -eq $root)");
    if (!root) fail("Native forwarding journal is missing during tunnel creation.");
    at("$lease=Read-Lease");
    auto lease = read_lease(*root, id);
    at("is not prepared during tunnel creation");
    // Capture belongs between acquire and activate. A lease in any other state has no newly made
    // adapter to record.
    if (!lease || lease->s("State") != "Prepared") fail("Native forwarding journal is not prepared during tunnel creation.");
    at("$adapter=@(Get-NetAdapter");
    auto adapter = adapter_by_index(index);
    at("Created native tunnel has the wrong owned identity.");
    // The index comes from the script, so the link behind it must prove itself by the GUID in its
    // alias. That GUID is kept in lower case, hence lower for the identifier.
    if (!adapter || adapter->guid != lower(id)) fail("Created native tunnel has the wrong owned identity.");
    at("Capture-PreparedAdapter");
    capture_adapter(*root, id, *lease, *adapter);
  }

  void activate(const Holes& holes) {
    const std::string id = holes.at("id");
    const auto index = static_cast<std::uint32_t>(std::stoul(holes.at("index")));
    at("$root=Open-LeaseRoot $false");
    auto root = open_lease_root(false);
    at("if ($null -eq $root)");
    if (!root) fail("Native forwarding journal is missing.");
    at("$lease=Read-Lease");
    auto lease = read_lease(*root, id);
    at("Owned TUN journal is not prepared");
    if (!lease || lease->s("State") != "Prepared" || lease->s("Backend") != kAdapterOnly) fail("Owned TUN journal is not prepared for host access.");
    at("Assert-TunnelNetworkAvailable");
    // The lease's own adapter is left out of the comparison now that it exists; addresses and
    // routes of others may have changed since acquire.
    assert_network_available(index);
    operation = "owned native tunnel identity validation";
    at("Created tunnel does not match the owned adapter lease.");
    auto adapter = adapter_by_index(index);
    if (!adapter || adapter->guid != lower(id) || adapter->name != lease->s("AdapterName") || !wintun_instance(adapter->pnp)) {
      fail("Created tunnel does not match the owned adapter lease.");
    }
    at("$key=$root.OpenSubKey($id,$true); try { $key.SetValue('InterfaceIndex'");
    {
      auto key = open_subkey(*root, id, false);
      if (!key) fail("Native forwarding lease disappeared during cleanup.");
      // The device is in the journal before the machine is changed for it, so a failure in a later
      // step still leaves cleanup able to identify the link.
      write_dword(*key, "InterfaceIndex", index);
      write_string(*key, "AdapterPnp", adapter->pnp);
    }
    at("Set-NetIPInterface");
    // Isolation comes before the addresses, so the interface has no gateway address at a time when
    // packets could still be passed on through it.
    isolate(id, *adapter);
    operation = "owned TUN addresses and return routes";
    at("New-NetIPAddress");
    unsigned char v4[4], v6[16];
    ::inet_pton(AF_INET, std::string(kGateway4).c_str(), v4);
    ::inet_pton(AF_INET6, std::string(kGateway6).c_str(), v6);
    const auto v4_length = static_cast<std::uint8_t>(std::stoul(holes.at("v4_length")));
    const auto v6_length = static_cast<std::uint8_t>(std::stoul(holes.at("v6_length")));
    // IFA_F_NODAD makes the address usable at once. The check that follows directly would refuse a
    // tentative one.
    if (auto ok = platform::netlink::add_address(netlink(), index, v4, v4_length, IFA_F_NODAD); !ok) fail(ok.error().text());
    if (auto ok = platform::netlink::add_address(netlink(), index, v6, v6_length, IFA_F_NODAD); !ok) fail(ok.error().text());
    at("Assert-TunnelAddressesAndRoutes");
    assert_addresses_and_routes(index);
    operation = "owned TUN host firewall access";
    at("Add-OwnedTunnelFirewall");
    add_firewall(id, *lease);
    operation = "owned TUN activation commit";
    at("$key.SetValue('State','Active'");
    auto key = open_subkey(*root, id, false);
    if (!key) fail("Native forwarding lease disappeared during cleanup.");
    // Active is written last, so it stands only for a tunnel whose addresses, routes and rules
    // were checked. After a failure above, the lease is still Prepared and is cleaned up like any
    // other.
    write_string(*key, "State", "Active");
  }

  void release(const Holes& holes) {
    const std::string id = holes.at("id");
    at("$root=Open-LeaseRoot $false");
    auto root = open_lease_root(false);
    // No journal, or no entry for this identifier, counts as already released. The release can
    // therefore be run twice without an error.
    if (!root) return;
    std::optional<Lease> lease;
    at("try { $lease=Read-Lease");
    try {
      lease = read_lease(*root, id);
    } catch (const Thrown& thrown) {
      if (thrown.type != kInvalidData) throw;
      // lease stays empty on this path, so the function ends at the next test once the unfinished
      // entry is gone.
      remove_incomplete(*root, id);
    }
    if (!lease) return;
    // The script comes in two forms. With the check, as the boot task has it, a live owner stops
    // the release; without it, the lease is released even while its owner still runs.
    if (!holes.at("owner_check").empty()) {
      at("@@owner_check@@");
      assert_owner_exited(*lease);
    }
    at("Remove-OwnedLease $root $id $lease");
    remove_owned_lease(*root, id, *lease);
  }

  void run(const Parsed& parsed) {
    switch (parsed.fragment) {
      // Not a pure check: a stale lease is removed first, so that its remains do not make the
      // availability checks fail.
      case Fragment::Preflight:
        at("Recover-StaleLease");
        recover_stale_lease();
        assert_available(parsed.body.at("name_text"));
        break;
      case Fragment::StaleRecovery:
        at("Recover-StaleLease");
        recover_stale_lease();
        break;
      case Fragment::RuntimeFileCheck:
        at("Assert-NativeRuntimeAcl");
        assert_runtime_acl(parsed.body.at("path_text"));
        break;
      case Fragment::Acquire: acquire(parsed.body); break;
      case Fragment::Capture: capture(parsed.body); break;
      case Fragment::Activate: activate(parsed.body); break;
      case Fragment::Release: release(parsed.body); break;
    }
  }

  // The guard's statements before the body: their lines in the received script.
  void guard_line(std::string_view needle) {
    const std::size_t found = libraries::kGuardHead.find(needle);
    const int head_lines = static_cast<int>(std::count(libraries::kGuardHead.begin(), libraries::kGuardHead.end(), '\n'));
    line_ = body_line_ - head_lines + static_cast<int>(std::count(libraries::kGuardHead.begin(), libraries::kGuardHead.begin() + static_cast<std::ptrdiff_t>(found), '\n'));
  }

 private:
  fs::path system_root_;
  // The parent of the platform root, which holds the lock directory and the registry:
  // /var/lib/ostrevane for /var/lib/ostrevane/sysroot. The constructor computes it from
  // system_root_, so it must stay declared after that member.
  fs::path state_root_;
  Holes preamble_;
  std::string_view body_template_;
  int body_line_;
  int line_ = 0;
  std::vector<std::string> stack_;
  // Closing this descriptor gives up the lock, so it is held until the Machine goes out of scope
  // at the end of transition.
  common::UniqueFd lock_;
  std::optional<platform::netlink::Socket> netlink_;
  nft::Session nft_;
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

Outcome transition(const Parsed& parsed, const fs::path& system_root) {
  Machine machine(system_root, parsed.preamble, parsed.body_template, parsed.body_line);
  // Tested first, before root, lock or journal are touched. A script made for another platform
  // root is answered with this line alone, without the form of the PowerShell failures.
  if (!machine.trusted_paths()) return Outcome{.exit_code = 1, .output = {}, .errors = "the script's trusted paths are not this platform root's\n"};
  try {
    machine.guard_line("Assert-Administrator");
    // Root is checked before the lock, because the lock directory has to belong to root and could
    // not be made by anyone else.
    machine.assert_administrator();
    machine.guard_line("$mutex.WaitOne");
    machine.take_mutex();
    machine.run(parsed);
  } catch (const Thrown& thrown) {
    return Outcome{.exit_code = 1,
                   .output = {},
                   .errors = machine.operation + ": " + thrown.message + " [" + thrown.function + " line " + std::to_string(machine.line()) + " " +
                             std::string(thrown.type) + "]\n"};
  }
  return Outcome{};
}

}  // namespace

namespace {

// Until standard input ends (or fails) or a signal of `signals` is pending.
void wait_for_end_or_stop(int signals) {
  char buffer[4096];
  for (;;) {
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {signals, POLLIN, 0}};
    // Without a signal descriptor only the first entry is polled; the second keeps its revents of
    // 0 and so cannot end the wait.
    const int ready = ::poll(waits, signals >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (waits[1].revents & POLLIN) != 0) return;
    // Any event leads to a read, not only POLLIN, since a closed pipe may report just a hang-up.
    // The read then returns 0 and ends the wait; bytes that do arrive are thrown away.
    if (waits[0].revents != 0) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  }
}

}  // namespace

std::optional<Outcome> run(std::string_view script, const fs::path& system_root) {
  if (script.starts_with(fragments::kWatcherHead)) {
    auto parsed = parse(script.substr(fragments::kWatcherHead.size()));
    // A watcher may carry nothing but a Release without the owner check. Anything else is not
    // recognised, and nullopt leaves the script to the next recogniser.
    if (!parsed || parsed->fragment != Fragment::Release || !parsed->body.at("owner_check").empty()) return std::nullopt;
    // The readiness line goes out before the wait; the release runs once, when the input ends or
    // a SIGTERM or SIGHUP comes (a service stop signals the whole unit at once). The signals stay
    // blocked from here, so a second one cannot cut the release short.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);
    // Made after the signals are blocked: a blocked signal stays pending and shows up as readable
    // here instead of ending the process.
    common::UniqueFd signals(::signalfd(-1, &stops, SFD_CLOEXEC));
    write_all(STDOUT_FILENO, "Ostrevane watcher ready\r\n");
    wait_for_end_or_stop(signals.get());
    // The lock is taken only now, inside transition, so a waiting watcher does not hold up other
    // transitions.
    return transition(*parsed, system_root);
  }
  auto parsed = parse(script);
  if (!parsed) return std::nullopt;
  return transition(*parsed, system_root);
}

}  // namespace ostrevane_winshim::native

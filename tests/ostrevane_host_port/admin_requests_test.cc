// The request bodies of the administration as a client sends them with curl to the real
// executable (`ostrevane-host run`), in a network namespace of its own so that its fixed port
// 127.0.0.1:58443 is its alone.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/home_host_process.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace ostrevane_host_port_admin_requests_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the host, opens a passwordless local session, then sends each request of `requests`
// (a name, then curl's arguments) and writes its status, content type and body to
// results/<name>. Ends the host with Ctrl+C.
constexpr std::string_view kScript = R"sh(set -u
dir="$1"; host="$2"; shift 2
ip link set lo up || exit 77
"$host" --config "$dir/ostrevane-host.toml" run >"$dir/host.out" 2>"$dir/host.err" &
pid=$!
url=http://127.0.0.1:58443
for i in $(seq 1 600); do /usr/bin/curl -s -o /dev/null "$url/" && break; sleep 0.1; done
post() { /usr/bin/curl -s -X POST -H "Origin: $url" -H 'Expect:' "$@"; }
post -D "$dir/session.head" -o /dev/null "$url/api/local-session"
cookie=$(sed -n 's/^[Ss]et-[Cc]ookie: \([^;]*\).*/\1/p' "$dir/session.head")
csrf=$(/usr/bin/curl -s -H "Cookie: $cookie" "$url/api/status" | sed -n 's/.*"csrf":"\([^"]*\)".*/\1/p')
mkdir -p "$dir/results"
while read -r name session type file path; do
  set -- -H "Content-Type: $type" --data-binary "@$dir/$file"
  [ "$type" = none ] && set -- -H 'Content-Type:' --data-binary "@$dir/$file"
  [ "$session" = yes ] && set -- "$@" -H "Cookie: $cookie" -H "x-ostrevane-csrf: $csrf"
  post -o "$dir/results/$name.body" -w '%{http_code}\n%{content_type}\n' "$@" "$url$path" >"$dir/results/$name.head"
done <"$dir/requests"
kill -INT $pid
wait $pid
)sh";

struct Result {
  int status = 0;
  std::string type;
  std::string body;
};

// One host process answers all the requests, in the order of the requests file, and the checks
// begin only after the script has ended. They therefore read finished files under results and
// never talk to the host themselves.
TEST(AdminRequests, CurlSeesTheBodyReadersAnswersOnTheRealHost) {
  support::TempDir dir;
  const auto& root = dir.path();
  fs::create_directories(root / "administration");
  fs::permissions(root / "administration", fs::perms::owner_all);
  // The port must equal the one in the script's url, and local_without_password is what lets the
  // script's POST to /api/local-session open a session with no credentials. The file has to exist
  // before the script launches the host.
  support::write_file(root / "administration" / "admin.toml", "port = 58443\nlocal_without_password = true\n");
  fs::permissions(root / "administration" / "admin.toml", fs::perms::owner_read | fs::perms::owner_write);
  support::write_file(root / "script.sh", std::string(kScript));

  std::string dns = R"({"dns_servers":["192.0.2.53"]})";
  std::string dns_4096 = dns, dns_4097 = dns;
  // JSON allows trailing spaces, so padding changes the length and not the meaning. The 30 bytes
  // of dns become 4096 here, which the host accepts with 200, and 4097 below, which it refuses
  // with 413.
  dns_4096.resize(4096, ' ');
  dns_4097.resize(4097, ' ');
  std::string login_4096 = R"({"password":"x"})";
  login_4096.resize(4096, ' ');
  // Each key is a file name under root and must match the fourth column of the requests file,
  // since the script sends "$dir/$file".
  const std::map<std::string, std::string> bodies = {
      {"empty", ""},          {"object", "{}"},           {"dns", dns},
      {"dns_4096", dns_4096}, {"dns_4097", dns_4097},     {"login_4096", login_4096},
      {"login", R"({"password":"x"})"},
  };
  for (const auto& [file, body] : bodies) support::write_file(root / file, body);
  // name, with a session, content type, body file, path
  support::write_file(root / "requests",
                      "empty_dns no application/json empty /api/dns\n"
                      "empty_login no application/json empty /api/login\n"
                      "missing_password no application/json object /api/login\n"
                      "plain_login no text/plain login /api/login\n"
                      "untyped_login no none login /api/login\n"
                      "login_4096 no application/json login_4096 /api/login\n"
                      "dns_4097 yes application/json dns_4097 /api/dns\n"
                      "dns_4097_plain yes text/plain dns_4097 /api/dns\n"
                      "dns_no_session no application/json dns /api/dns\n"
                      "dns_4096 yes application/json dns_4096 /api/dns\n"
                      "dns_again yes application/json dns /api/dns\n");

  // The new namespace starts with its loopback interface down, so the script raises it before
  // anything else. Its $1 is root and $2 the host executable, in this order.
  support::ChildProcess run("/usr/bin/unshare",
                            {"-n", "/bin/sh", (root / "script.sh").string(), root.string(), support::host_executable()},
                            support::user_environment(root));
  ASSERT_TRUE(run.started());
  // The script's last command waits for the host, so a status from a full run is the host's own
  // exit status after the interrupt. The limit leaves room for up to 600 start-up polls at least
  // 0.1 s apart.
  const int status = run.wait(180s);
  // unshare exits with 1 when it cannot make the namespace, and the script with 77 when it cannot
  // raise loopback. Both come before results is made, so a host that itself ends with 1 after
  // answering is not skipped but fails the assertion below.
  if (status == 77 || status == 1) {
    if (!fs::exists(root / "results")) GTEST_SKIP() << "no network namespace here: " << run.errors();
  }
  ASSERT_EQ(status, 0) << run.errors() << support::read_text(root / "host.err");

  // A head file holds two lines, such as "415" and "text/plain; charset=utf-8". atoi stops at the
  // first newline, and the rest without its last newline is the type. In an empty file find gives
  // npos, npos + 1 wraps to 0, and the type stays empty.
  auto result = [&](const std::string& name) {
    Result r;
    const auto head = support::read_text(root / "results" / (name + ".head"));
    r.status = std::atoi(head.c_str());
    r.type = head.substr(head.find('\n') + 1);
    if (!r.type.empty() && r.type.back() == '\n') r.type.pop_back();
    r.body = support::read_text(root / "results" / (name + ".body"));
    return r;
  };
  const std::string plain = "text/plain; charset=utf-8";
  // The rows also fix the order of the host's checks. empty_dns has no session and still gets 400,
  // so the body is judged before the session; dns_4097_plain gets 415 and not 413, so the content
  // type is judged before the length.
  const struct {
    std::string name;
    int status;
    std::string body;  // "*": any
  } expected[] = {
      {"empty_dns", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"empty_login", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"missing_password", 422,
       "Failed to deserialize the JSON body into the target type: missing field `password` at line 1 column 2"},
      {"plain_login", 415, "Expected request with `Content-Type: application/json`"},
      {"untyped_login", 415, "Expected request with `Content-Type: application/json`"},
      {"login_4096", 401, ""},  // decoded: passwordless administration has no password to match
      {"dns_4097", 413, "Failed to buffer the request body: length limit exceeded"},
      {"dns_4097_plain", 415, "Expected request with `Content-Type: application/json`"},
      {"dns_no_session", 401, R"({"message":"This settings request could not be authorized."})"},
      {"dns_4096", 200, "*"},
      {"dns_again", 200, "*"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    const auto r = result(e.name);
    EXPECT_EQ(r.status, e.status);
    if (e.body != "*") {
      EXPECT_EQ(r.body, e.body);
    }
    // These four statuses are the body readers' own refusals, which come as plain text. The 401
    // and 200 rows have their type left unchecked.
    if (e.status == 400 || e.status == 413 || e.status == 415 || e.status == 422) {
      EXPECT_EQ(r.type, plain);
    }
  }
  EXPECT_NE(result("dns_4096").body.find(R"("dns_servers":["192.0.2.53"])"), std::string::npos);
  // The host has exited by now, so this reads what it left on disk. dns_again sent the same
  // address, so the check holds whichever request wrote last.
  EXPECT_NE(support::read_text(root / "dns.toml").find("192.0.2.53"), std::string::npos);
}

}  // namespace ostrevane_host_port_admin_requests_test

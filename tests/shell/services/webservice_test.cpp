// The web client, the version check and the usage events against a small web service of the tests on
// 127.0.0.1: addresses, replies, limits, refused redirects and certificates, and what is sent when.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engine/card/sha256.h"
#include "platform/process.h"
#include "shell/services/usage.h"
#include "shell/services/versioncheck.h"
#include "shell/services/webclient.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::TempDir;

// The service runs for one test; routes can change between requests.
class Service {
public:
    // Starts the Python service and returns once it has printed its port. The certificate and the
    // empty route table are written first, because their paths are on the command line and the
    // files should be there when the service looks for them.
    explicit Service(bool tls = false) {
        std::vector<std::string> argv = {"/usr/bin/python3", HTTPSERVER_PY, (tmp_ / "routes.json").string(),
                                         (tmp_ / "requests.jsonl").string()};
        if (tls) {
            // Signed with its own key, so no authority vouches for it and a client that verifies
            // certificates has to refuse it.
            testsupport::sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                            (tmp_ / "key.pem").string() + " -out " + (tmp_ / "cert.pem").string() + " 2>/dev/null");
            argv.push_back((tmp_ / "cert.pem").string());
            argv.push_back((tmp_ / "key.pem").string());
        }
        routes({});
        platform::SpawnRequest req;
        req.argv = argv;
        req.discard_error = true;
        if (platform::spawn(req, child_) != 0) throw std::runtime_error("test service did not start");
        // The first line of output is the port number. Reading it byte by byte blocks until the
        // newline has come, and takes nothing beyond it.
        platform::Fd out = child_.take_output();
        std::string line;
        char c;
        while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
        base_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + line;
    }
    // The service is ended and reaped here, before the members go, so it no longer uses tmp_ when
    // that folder is deleted.
    ~Service() {
        child_.terminate();
        platform::ExitStatus st;
        child_.wait(st);
    }
    // Writes the whole table anew: a path missing from r is gone, not kept from the call before.
    void routes(const json& r) { testsupport::write_file(tmp_ / "routes.json", r.dump()); }
    // The log has one JSON object per line. No file means that nothing has been asked yet. Nothing
    // here empties it, so counts add up over the whole test.
    std::vector<json> requests() const {
        std::vector<json> out;
        if (!fs::exists(tmp_ / "requests.jsonl")) return out;
        for (const auto& l : testsupport::lines_of(testsupport::read_file(tmp_ / "requests.jsonl")))
            out.push_back(json::parse(l));
        return out;
    }
    const std::string& base() const { return base_; }

private:
    TempDir tmp_;
    platform::ChildProcess child_;
    std::string base_;
};

class WebService : public ::testing::Test {
protected:
    // Plain http_proxy is listed in lower case only, since curl does not read HTTP_PROXY in
    // capitals.
    void SetUp() override {
        // The service is local: a proxy of the machine running the tests must not stand in between.
        for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    }
};

TEST(WebClient, AddressesSplitAsWritten) {
    struct Case {
        const char* url;
        const char* error;  // nullptr: parses
        bool secure = false;
        const char* host = "";
        uint16_t port = 0;
        const char* path = "";
    } cases[] = {
        {"HTTP://example.com/", "不支持的地址（必须 http/https）：HTTP://example.com/"},
        {"ftp://example.com/", "不支持的地址（必须 http/https）：ftp://example.com/"},
        {"http:/", "不支持的地址（必须 http/https）：http:/"},
        {"http://", "地址里没有主机名"},
        {"https:///version", "地址里没有主机名"},
        {"http://host:/", "端口不合法"},
        {"http://host:70000", "端口不合法"},
        {"http://:", "端口不合法"},
        {"http://:8080/x", "地址里没有主机名"},
        {"http://host:abc/v", nullptr, false, "host:abc", 80, "/v"},
        {"https://example.com", nullptr, true, "example.com", 443, "/"},
        {"http://h:0080/a?b=1#c", nullptr, false, "h", 80, "/a?b=1#c"},
        {"http://[::1]:8080/version", nullptr, false, "[::1]", 8080, "/version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = shell::parse_url(c.url);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        // ASSERT leaves the test here, so the fields below are never read from a failed result.
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->secure, c.secure);
        EXPECT_EQ(r->host, c.host);
        EXPECT_EQ(r->port, c.port);
        EXPECT_EQ(r->path, c.path);
    }
    // Blanks around the address and slashes at its end are dropped before the path is added. " / "
    // has nothing left after that, so there is no address at all.
    EXPECT_EQ(shell::service_address("  http://h/api//  ", "/event"), "http://h/api/event");
    EXPECT_EQ(shell::service_address(" / ", "/event"), std::nullopt);
}

// Loaded, the web library and its TLS, LDAP and SSH libraries hold some 4 MB of the window process, which
// most runs never use: the first request loads it. Checked in a process of its own, where nothing made one.
TEST(WebClient, TheWebLibraryIsLoadedByTheFirstRequest) {
    // The maps file lists each file mapped into this process, so a loaded shared library shows up
    // by its path.
    auto loaded = [] { return testsupport::read_file("/proc/self/maps").find("/libcurl") != std::string::npos; };
    // In this style googletest runs the test binary again for the child instead of only forking. A
    // fork would inherit a library that an earlier test had already loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit code carries all three conditions: not loaded at the start, the request failed,
    // loaded afterwards. The empty pattern accepts whatever the child prints.
    EXPECT_EXIT(
        {
            const bool at_start = loaded();
            // Nothing listens on port 1: refused, but the library was needed to find that out.
            const auto r = shell::http_request("GET", "http://127.0.0.1:1/", std::nullopt, 3000);
            std::exit(!at_start && !r.ok() && loaded() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(WebService, RepliesComeBackWhateverTheirStatusAndNothingIsFollowed) {
    Service s;
    s.routes({{"/missing", {{"status", 404}, {"hex", "e6b2a1e69c89ff"}}},
              {"/big", {{"status", 200}, {"body", std::string(1024, 'x')}, {"repeat", 600}}},
              {"/moved", {{"status", 302}, {"location", "/target"}, {"body", "moved"}}}});
    auto missing = shell::http_request("GET", s.base() + "/missing", std::nullopt, 3000);
    ASSERT_TRUE(missing.ok()) << missing.error();
    EXPECT_EQ(missing->status, 404);
    // The last byte sent, ff, is not valid UTF-8 and comes back as the replacement character,
    // three bytes long; the valid characters before it are untouched.
    EXPECT_EQ(missing->body, "没有\xEF\xBF\xBD");

    auto big = shell::http_request("GET", s.base() + "/big", std::nullopt, 3000);
    ASSERT_TRUE(big.ok()) << big.error();
    EXPECT_EQ(big->status, 200);
    // 1024 bytes times 600 makes 614400 on offer. The reply is cut after passing the limit, not
    // exactly at it, so up to one read chunk more is allowed.
    EXPECT_GT(big->body.size(), shell::BODY_LIMIT_BYTES);
    EXPECT_LE(big->body.size(), shell::BODY_LIMIT_BYTES + shell::READ_CHUNK_BYTES);

    auto moved = shell::http_request("GET", s.base() + "/moved", std::nullopt, 3000);
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(moved->status, 302);
    EXPECT_EQ(moved->body, "moved");

    auto posted = shell::http_request("POST", s.base() + "/missing", std::string(R"({"a":1})"), 3000);
    ASSERT_TRUE(posted.ok()) << posted.error();
    // Entries are in the order sent: 0 is /missing, 1 /big, 2 /moved and 3 the POST. A followed
    // redirect would have put a fifth one among them.
    const auto log = s.requests();
    ASSERT_EQ(log.size(), 4u);  // /target never asked for
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["headers"]["Content-Type"], "application/json; charset=utf-8");
    EXPECT_EQ(log[0]["headers"]["Accept"], "application/json");
    EXPECT_EQ(log[0]["headers"]["User-Agent"], "lumivor-recovery/1.0");
    EXPECT_EQ(log[3]["method"], "POST");
    EXPECT_EQ(log[3]["body"], R"({"a":1})");
}

// The text tells whether connecting or waiting for the reply failed, and the number is curl's own:
// 60 for a certificate that cannot be verified, 28 for a timeout, 7 for a refused connection.
TEST_F(WebService, FailuresSayWhichStepAndCurlsCode) {
    {
        Service tls(true);
        auto r = shell::http_request("GET", tls.base() + "/version", std::nullopt, 3000);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "网络不通或域名解析失败，错误码 60");  // the certificate is nobody's
    }
    Service s;
    s.routes({{"/silent", {{"silent", 30}}}});
    const auto start = std::chrono::steady_clock::now();
    auto r = shell::http_request("GET", s.base() + "/silent", std::nullopt, 500);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "等待服务器响应失败，错误码 28");
    // The expected 1000 ms get 1500 ms of slack for a busy machine.
    EXPECT_LT(took, std::chrono::milliseconds(2500));  // no progress for 2 × 500 ms ends it

    // Nothing listens on port 1.
    auto refused = shell::http_request("GET", "http://127.0.0.1:1/", std::nullopt, 3000);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "网络不通或域名解析失败，错误码 7");
}

TEST_F(WebService, VersionCheckComparesTheServicesLatest) {
    struct Case {
        json route;
        json answer;
    };
    // The parameter is json rather than text so that a row can also send a number, as latest(9)
    // does. The body is dumped because a route holds it as text.
    auto latest = [](json v) { return json{{"status", 200}, {"body", json{{"latest", v}}.dump()}}; };
    const json no = {{"checked", false}};
    auto yes = [](bool has_new, const char* l) { return json{{"checked", true}, {"has_new", has_new}, {"latest", l}}; };
    const std::vector<Case> cases = {
        {latest("0.8.8"), yes(true, "0.8.8")},
        {latest("0.8.7"), yes(false, "0.8.7")},
        {latest("0.8.6"), yes(false, "0.8.6")},
        {latest("v0.9"), yes(true, "v0.9")},
        {latest("1"), yes(true, "1")},
        {latest("0.10.0"), yes(true, "0.10.0")},
        {latest("0.8.7.0"), yes(false, "0.8.7.0")},
        {latest("0.8.7.1"), yes(true, "0.8.7.1")},
        {latest("0.8.7-rc1"), yes(true, "0.8.7-rc1")},
        {latest(" 0.9 "), yes(true, "0.9")},
        {latest("123456789012345678901"), yes(false, "123456789012345678901")},
        {latest(9), yes(false, "")},
        {{{"status", 200}, {"body", "{}"}}, yes(false, "")},
        {{{"status", 200}, {"body", ""}}, no},
        {{{"status", 200}, {"body", "<html>"}}, no},
        {{{"status", 204}}, no},
        {{{"status", 201}, {"body", R"({"latest":"9"})"}}, no},
        {{{"status", 500}, {"body", R"({"latest":"9"})"}}, no},
    };
    Service s;
    json routes = json::object();
    // Each case has its own prefix, /c0, /c1 and so on, so the table is written once and the
    // "/version" added by the check finds the right case.
    for (size_t i = 0; i < cases.size(); ++i) routes["/c" + std::to_string(i) + "/version"] = cases[i].route;
    s.routes(routes);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].route.dump());
        // The configured address may carry a trailing "/".
        EXPECT_EQ(shell::check_version_task(s.base() + "/c" + std::to_string(i) + (i % 2 ? "/" : "")), cases[i].answer);
    }
    // One request per case shows that failed answers are not asked for again. The count staying
    // the same after the blank address shows that nothing was sent for it.
    EXPECT_EQ(s.requests().size(), cases.size());
    EXPECT_EQ(shell::check_version_task("  "), no);
    EXPECT_EQ(s.requests().size(), cases.size());
}

TEST_F(WebService, ASilentServiceIsNotCheckedOnceTheLimitsRunOut) {
    Service s;
    s.routes({{"/version", {{"silent", 30}}}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(shell::check_version_task(s.base()), json({{"checked", false}}));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound catches a check that gives up at once instead of waiting; the upper one
    // leaves 3 s of slack.
    EXPECT_GE(took, std::chrono::milliseconds(5000));
    EXPECT_LT(took, std::chrono::milliseconds(9000));  // 6 s without progress
}

TEST_F(WebService, EventsAreSentOnlyAfterConsentWithAStableAnonymousId) {
    Service s;
    TempDir data;
    s.routes({{"/event", {{"status", 204}}}});
    // Before consent, for unknown names and without an address nothing is sent and no id is made.
    EXPECT_EQ(shell::report_event_task(s.base(), "launch", false, data.path()), json({{"ok", false}}));
    // Names match by exact case: "Launch" is refused although "launch" is accepted below.
    EXPECT_EQ(shell::report_event_task(s.base(), "Launch", true, data.path()), json({{"ok", false}}));
    EXPECT_EQ(shell::report_event_task(s.base(), "", true, data.path()), json({{"ok", false}}));
    EXPECT_EQ(shell::report_event_task(" ", "launch", true, data.path()), json({{"ok", false}}));
    EXPECT_TRUE(s.requests().empty());
    EXPECT_FALSE(fs::exists(data / "device-id"));

    EXPECT_EQ(shell::report_event_task(s.base() + "/", "launch", true, data.path()), json({{"ok", true}}));
    EXPECT_EQ(shell::report_event_task(s.base(), "scan", true, data.path()), json({{"ok", true}}));
    const auto log = s.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["path"], "/event");
    // Compared as text, not as parsed JSON, so any extra field in what is sent makes the test
    // fail.
    const std::string body = log[0]["body"];
    const std::string id = json::parse(body)["device_id"];
    EXPECT_EQ(body, R"({"device_id":")" + id + R"(","name":"launch","version":"0.8.7"})");
    EXPECT_EQ(json::parse(log[1]["body"].get<std::string>())["device_id"], id);
    EXPECT_EQ(json::parse(log[1]["body"].get<std::string>())["name"], "scan");

    // The id is the hash of the kept random value, which only its owner can read.
    struct stat st {};
    ASSERT_EQ(::stat((data / "device-id").c_str(), &st), 0);
    // The mask drops the file type bits and leaves only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string kept = testsupport::read_file(data / "device-id");
    // 32 hex digits and one byte more. Each pair of digits is one byte ("0a" gives 10), and the id
    // is the hash of those 16 raw bytes, not of the digits.
    ASSERT_EQ(kept.size(), 33u);
    std::string raw;
    for (size_t i = 0; i < 32; i += 2) raw += char(std::stoi(kept.substr(i, 2), nullptr, 16));
    EXPECT_EQ(id, salvor::sha256_hex(raw));
    EXPECT_EQ(shell::device_id(data.path()).value(), id);  // and it stays across runs

    // Statuses from 200 to 299 count as accepted; 299 and 300 test the edge.
    struct Answer {
        int status;
        bool ok;
    } answers[] = {{200, true}, {201, true}, {299, true}, {300, false}, {404, false}, {500, false}};
    for (const auto& a : answers) {
        s.routes({{"/event", {{"status", a.status}, {"body", "x"}}}});
        EXPECT_EQ(shell::report_event_task(s.base(), "scan", true, data.path()), json({{"ok", a.ok}})) << a.status;
    }
}

}  // namespace

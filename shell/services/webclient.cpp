#include "shell/services/webclient.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <type_traits>

#include "base/decimal.h"
#include "base/utf8.h"

namespace shell {

namespace {

struct Transfer {
    std::string body;
    bool cut = false;         // stopped reading past the body limit
    bool have_reply = false;  // the final reply's status and headers have arrived
    bool interim = false;     // the header block being read belongs to a 1xx reply
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->body.append(data, size * count);
    // The chunk that crosses the limit stays whole; the rest of the reply is not read.
    if (t->body.size() > BODY_LIMIT_BYTES) {
        t->cut = true;
        return 0;
    }
    return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        const size_t sp = line.find(' ');
        t->interim = sp != std::string_view::npos && line.substr(sp + 1, 1) == "1";
        t->have_reply = false;
    } else if (line == "\r\n" || line == "\n") {
        // The blank line ends a header block; a 1xx block is followed by the real one.
        t->have_reply = !t->interim;
    }
    return size * count;
}

std::string with_code(const char* text, CURLcode code) {
    if (code == CURLE_OK) return text;
    return std::string(text) + "，错误码 " + std::to_string(int(code));
}

// The web library is loaded by the first request, not with the program: with the TLS, LDAP and SSH
// libraries it brings it held some 4 MB of the window process from the start, and with no service address
// configured no request is ever made.
struct Curl {
    decltype(&curl_global_init) global_init;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
};

// Loaded and set up once, never unloaded; nullptr when the library or one of its functions is missing.
const Curl* curl_library() {
    static const Curl* const lib = []() -> const Curl* {
        void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return nullptr;
        auto get = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
            return function != nullptr;
        };
        static Curl c{};
        if (!get(c.global_init, "curl_global_init") || !get(c.easy_init, "curl_easy_init") ||
            !get(c.easy_cleanup, "curl_easy_cleanup") || !get(c.easy_setopt, "curl_easy_setopt") ||
            !get(c.easy_perform, "curl_easy_perform") || !get(c.easy_getinfo, "curl_easy_getinfo") ||
            !get(c.slist_append, "curl_slist_append") || !get(c.slist_free_all, "curl_slist_free_all") ||
            c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return nullptr;
        return &c;
    }();
    return lib;
}

}  // namespace

std::optional<std::string> service_address(std::string_view base, std::string_view endpoint) {
    std::string_view b = lumivor::trim_unicode(base);
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    if (b.empty()) return std::nullopt;
    return std::string(b) + std::string(endpoint);
}

lumivor::Result<ParsedUrl> parse_url(std::string_view url) {
    ParsedUrl u;
    std::string_view rest;
    if (url.size() >= 8 && url.substr(0, 8) == "https://") {
        u.secure = true;
        rest = url.substr(8);
    } else if (url.substr(0, 7) == "http://") {
        rest = url.substr(7);
    } else {
        return lumivor::fail("不支持的地址（必须 http/https）：" + std::string(url));
    }
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));

    const size_t colon = authority.rfind(':');
    bool digits_after = colon != std::string_view::npos;
    if (digits_after)
        for (char c : authority.substr(colon + 1)) digits_after &= c >= '0' && c <= '9';
    if (digits_after) {
        const auto port = lumivor::parse_decimal(authority.substr(colon + 1), false, 65535);
        if (!port) return lumivor::fail("端口不合法");
        u.host = std::string(authority.substr(0, colon));
        u.port = uint16_t(*port);
    } else {
        u.host = std::string(authority);
        u.port = u.secure ? 443 : 80;
    }
    if (u.host.empty()) return lumivor::fail("地址里没有主机名");
    return u;
}

lumivor::Result<HttpReply> http_request(std::string_view method, std::string_view url,
                                        const std::optional<std::string>& body, int32_t timeout_ms) {
    auto parsed = parse_url(url);
    if (!parsed) return lumivor::fail(parsed.error());
    const int64_t t = timeout_ms > 0 ? timeout_ms : DEFAULT_TIMEOUT_MS;

    const Curl* lib = curl_library();
    if (lib == nullptr) return lumivor::fail("创建会话失败");
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(lib->easy_init(), lib->easy_cleanup);
    if (!curl) return lumivor::fail("创建会话失败");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, lib->slist_free_all);
    for (const char* h : {"Content-Type: application/json; charset=utf-8", "Accept: application/json",
                          // The body goes out with the request, never after a 100-continue wait.
                          "Expect:"}) {
        curl_slist* more = lib->slist_append(headers.get(), h);
        if (!more) return lumivor::fail("创建请求失败");
        (void)headers.release();
        headers.reset(more);
    }

    const ParsedUrl& u = parsed.value();
    const std::string target =
        std::string(u.secure ? "https://" : "http://") + u.host + ":" + std::to_string(u.port) + u.path;
    const std::string verb(method);
    Transfer tr;
    CURL* c = curl.get();
    CURLcode rc = CURLE_OK;
    auto set = [&](auto option, auto value) {
        if (rc == CURLE_OK) rc = lib->easy_setopt(c, option, value);
    };
    set(CURLOPT_URL, target.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, std::string(USER_AGENT).c_str());
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_CUSTOMREQUEST, verb.c_str());
    if (body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
        set(CURLOPT_COPYPOSTFIELDS, body->c_str());
    }
    set(CURLOPT_CONNECTTIMEOUT_MS, long(2 * t));
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, long((2 * t + 999) / 1000));
    set(CURLOPT_TIMEOUT_MS, long(5 * t));
    set(CURLOPT_BUFFERSIZE, long(READ_CHUNK_BYTES));
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &tr);
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &tr);
    if (rc != CURLE_OK) return lumivor::fail(with_code("创建请求失败", rc));

    rc = lib->easy_perform(c);
    // Once the reply has begun, a read that stops early (our body limit, a dropped connection, a
    // stalled sender) still gives what arrived.
    if (rc != CURLE_OK && !tr.cut && !tr.have_reply) {
        if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
            return lumivor::fail(with_code("创建请求失败", rc));
        curl_off_t pretransfer = 0;
        lib->easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        return lumivor::fail(with_code(pretransfer > 0 ? "等待服务器响应失败" : "网络不通或域名解析失败", rc));
    }
    long status = 0;
    if (lib->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    return HttpReply{uint16_t(status), lumivor::utf8_lossy(tr.body)};
}

}  // namespace shell

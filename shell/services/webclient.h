#pragma once
// The shell's one HTTP(S) request to its web service: synchronous, bounded in time and in what it
// reads, certificates checked, no redirects followed. Any status is an answer; the caller judges it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace shell {

inline constexpr std::string_view USER_AGENT = "lumivor-recovery/1.0";
inline constexpr int32_t DEFAULT_TIMEOUT_MS = 8000;
inline constexpr size_t READ_CHUNK_BYTES = 8192;
inline constexpr size_t BODY_LIMIT_BYTES = 524288;

struct ParsedUrl {
    bool secure = false;
    std::string host;
    uint16_t port = 0;
    std::string path;  // from the first "/" on, query and fragment included
};

// Errors: "不支持的地址（必须 http/https）：{}", "端口不合法", "地址里没有主机名".
lumivor::Result<ParsedUrl> parse_url(std::string_view url);

struct HttpReply {
    uint16_t status = 0;
    std::string body;  // UTF-8 (invalid bytes replaced), cut once past BODY_LIMIT_BYTES
};

// One request with the JSON header block. Time limits from `timeout_ms` (8000 when 0 or less): t to
// resolve and t to connect, no progress for 2t while waiting and reading, 5t for everything. The
// proxy comes from the environment. Errors: those of parse_url, "创建会话失败", "创建请求失败",
// "网络不通或域名解析失败", "等待服务器响应失败", the last three with "，错误码 {}" and curl's code.
lumivor::Result<HttpReply> http_request(std::string_view method, std::string_view url,
                                        const std::optional<std::string>& body, int32_t timeout_ms);

// The address of `endpoint` ("/version") under the configured base address, trimmed of white space
// and of trailing "/"; nothing when no base address is configured.
std::optional<std::string> service_address(std::string_view base, std::string_view endpoint);

}  // namespace shell

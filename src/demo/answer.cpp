/*
 * answer.cpp: srun-demo's answer to a request: an echo page, a file, or a
 * generated body, shaped by the test switches of the query string.
 */
#include "demo/answer.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

// Turns one parsed request into a demo_answer. make_answer first reads the test switches, then
// picks a body: the generated pattern, else a file from app_dir, else the echo page. The headers
// come last because Content-Length and Content-Type depend on that choice. Sending happens
// elsewhere: the packet helpers just append framed bytes to a string the caller owns. The random
// generator's state is what lasts from one request to the next.
static const char session_alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_/";

// The caller owes length payload bytes after this header. Kept apart from put_packet so that a
// body can be generated straight into out, or, for the drop switch, cut short of what was
// announced.
void put_packet_header(std::string &out, int code, size_t length) {
    char header[4];
    frame_packet_header(header, code, length);
    out.append(header, 4);
}

void put_packet(std::string &out, int code, const char *payload, size_t length) {
    put_packet_header(out, code, length);
    out.append(payload, length);
}

// A pattern body is never stored, so answer.body is empty for it and the size comes from the
// switch. Content-Length and the cutting into chunks both use this value, and so agree.
uint64_t body_length(const demo_answer &answer) {
    return answer.use_pattern ? answer.pattern_size : answer.body.size();
}

// Depends on the position alone, so any piece of the body can be produced without the bytes before
// it: byte 27 is 'b' wherever a packet starts.
char pattern_byte(uint64_t i) {
    return (char)('a' + i % 26);
}

/* Session identifiers need not be unpredictable here: this is a demo. */
static uint64_t next_random() {
    static uint64_t state = 0;
    // Zero means not yet seeded. The shifts and xors below never turn a nonzero state into zero,
    // so seeding is not repeated. The process id separates runners started within the same second.
    if (state == 0) state = ((uint64_t)time(nullptr) << 20) ^ (uint64_t)getpid() ^ 0x9E3779B97F4A7C15ULL;
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

/* Three characters for the index, first least significant, then 13 random. */
static std::string new_session_id(int index) {
    std::string id;
    // The alphabet has 64 characters, so each takes six bits of the index. Index 70 gives 70 & 63
    // = 6, 'g', then 70 >> 6 = 1, 'b', then 'a': "gba".
    for (int i = 0; i < 3; i++) id += session_alphabet[(index >> (6 * i)) & 63];
    for (int i = 0; i < 13; i++) id += session_alphabet[next_random() & 63];
    return id;
}

/* The session the request carries, from a Cookie header or the path, or "". */
static std::string carried_session(const demo_request &request) {
    static const char cookie_marker[] = "JSESSIONID=";
    static const char path_marker[] = ";jsessionid=";
    for (const auto &h : request.headers) {
        size_t at;
        if (strcasecmp(h.first.c_str(), "Cookie") == 0 &&
            (at = h.second.find(cookie_marker)) != std::string::npos) {
            size_t start = at + sizeof cookie_marker - 1;
            // Without a ';' find gives npos, and npos - start is still larger than what remains,
            // so substr runs to the end. An empty value returns here too, without a look at the
            // path.
            return h.second.substr(start, h.second.find(';', start) - start);
        }
    }
    size_t at = request.path.find(path_marker);
    if (at == std::string::npos) return std::string();
    size_t start = at + sizeof path_marker - 1;
    return request.path.substr(start, request.path.find_first_of(";/", start) - start);
}

static std::string echo_page(const demo_request &request, const demo_options &options,
                             const std::string &session) {
    // Shows listen_port, the port really bound, since the port option may be 0.
    std::string page = "runner-port: " + std::to_string(options.listen_port) + "\n";
    for (const auto &item : request.items) page += item.first + ": " + item.second + "\n";
    for (const auto &h : request.headers) page += "header: " + h.first + ": " + h.second + "\n";
    char digest[17];
    snprintf(digest, sizeof digest, "%016" PRIx64, request.digest);
    page += "body-length: " + std::to_string(request.body_length) + "\n";
    page += std::string("body-digest: ") + digest + "\n";
    if (!session.empty()) page += "session: " + session + "\n";
    return page;
}

/* 1 with value set when key is in the query string, else 0. */
static int query_value(const std::string &query, const char *key, std::string &value) {
    // The '=' belongs to the key, so "size" does not match "sizes=5".
    std::string k = std::string(key) + "=";
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t end = query.find('&', pos);
        if (end == std::string::npos) end = query.size();
        if (query.compare(pos, k.size(), k) == 0) {
            // The first match wins, and the value is not %-decoded. In "a=1&size=20" pos is 4, end
            // is 11 and k has 5 characters, which leaves the 2 of "20".
            value = query.substr(pos + k.size(), end - pos - k.size());
            return 1;
        }
        pos = end + 1;
    }
    return 0;
}

/* A number switch clamped to [low, high]; fallback when absent or not a number. */
static long long query_number(const std::string &query, const char *key, long long low, long long high,
                              long long fallback) {
    std::string text;
    if (!query_value(query, key, text) || text.empty()) return fallback;
    char *end = nullptr;
    // strtoll saturates on overflow, so a number too long for the type still ends up clamped to
    // low or high; "20x" stops at the 'x' and gives the fallback.
    long long value = strtoll(text.c_str(), &end, 10);
    if (*end != '\0') return fallback;
    return value < low ? low : value > high ? high : value;
}

static void apply_switches(demo_answer &answer, const std::string &query) {
    answer.status = (int)query_number(query, "status", 100, 999, 200);
    answer.delay_ms = (int)query_number(query, "delay", 0, 600000, 0);
    // At least 1, because emit_body divides by it.
    answer.chunks = (uint64_t)query_number(query, "chunks", 1, 1 << 20, 1);
    answer.gap_ms = (int)query_number(query, "gap", 0, 600000, 0);
    // The fallback -1 lies outside the range, so an absent switch differs from size=0, which asks
    // for an empty pattern body.
    long long size = query_number(query, "size", 0, 1LL << 40, -1);
    if (size >= 0) {
        answer.use_pattern = 1;
        answer.pattern_size = (uint64_t)size;
    }
    std::string end;
    if (query_value(query, "end", end) && end == "X") answer.end_code = CODE_QUIT;
    answer.drop = query_number(query, "drop", 0, 1, 0) == 1;
    // After an 'X' or a body cut short, the connection cannot carry another request.
    answer.close_after = answer.end_code == CODE_QUIT || answer.drop;
}

std::unique_ptr<demo_answer> make_answer(const demo_request &request, const demo_options &options) {
    auto answer = std::make_unique<demo_answer>();
    apply_switches(*answer, request.query);
    // The fallback is not clamped, so the option's -1 (no load report) passes through.
    answer->load = (int)query_number(request.query, "load", 0, 1000000, options.load);
    std::string session = carried_session(request);
    std::string content_type = "text/plain";
    if (answer->use_pattern)
        content_type = "application/octet-stream";
    else if (options.app_dir.empty() ||
             !find_app_file(options.app_dir, request.path, answer->body, content_type))
        answer->body = echo_page(request, options, session);
    // Taken once the body is final. A failed file lookup may have left bytes in body, but
    // echo_page's result replaces them.
    uint64_t length = body_length(*answer);
    answer->headers.emplace_back("Content-Type", content_type);
    answer->headers.emplace_back("Content-Length", std::to_string(length));
    if (session.empty())
        answer->headers.emplace_back(
            "Set-Cookie", "JSESSIONID=" + new_session_id(atoi(request.index.c_str())) + "; Path=/");
    return answer;
}

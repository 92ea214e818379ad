/*
 * emit.cpp: srun-demo frames an answer into runner packets, a piece at a
 * time, so a large body never sits in memory whole.
 */
#include "demo/answer.h"

#include <string.h>

static const size_t DATA_BLOCK = 8192;

static const char *reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

static void put_text(std::string &out, int code, const std::string &text) {
    put_packet(out, code, text.data(), text.size());
}

static void emit_head(demo_answer &answer, std::string &out) {
    put_text(out, CODE_STATUS,
             "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_phrase(answer.status));
    for (const auto &h : answer.headers) {
        put_text(out, CODE_HEADER, h.first);
        put_text(out, CODE_VALUE, h.second);
    }
    put_packet(out, CODE_SEND_HEADER, "", 0);
}

static void put_body_bytes(const demo_answer &answer, uint64_t from, size_t n, std::string &out) {
    if (!answer.use_pattern) {
        out.append(answer.body, (size_t)from, n);
        return;
    }
    for (size_t i = 0; i < n; i++) out += pattern_byte(from + i);
}

/* Drops the connection part-way: a 'D' that announces more bytes than ever
 * come, so the module sees the runner vanish in the middle of the body. */
static void emit_drop(demo_answer &answer, std::string &out) {
    uint64_t left = body_length(answer) - answer.sent;
    size_t announced = left < 1 ? 1 : left > DATA_BLOCK ? DATA_BLOCK : (size_t)left;
    size_t given = announced / 2;
    put_packet_header(out, CODE_DATA, announced);
    put_body_bytes(answer, answer.sent, given, out);
    answer.stage = 3;
}

/* The next 'D' or 'F' of the body, or the move to the end packet. */
static void emit_body(demo_answer &answer, std::string &out) {
    uint64_t length = body_length(answer);
    if (answer.drop && answer.sent >= length / 2) {
        emit_drop(answer, out);
        return;
    }
    uint64_t chunk_end = length * (answer.chunk + 1) / answer.chunks;
    if (answer.sent < chunk_end) {
        uint64_t n = chunk_end - answer.sent;
        if (answer.drop && answer.sent + n > length / 2) n = length / 2 - answer.sent;
        if (n > DATA_BLOCK) n = DATA_BLOCK;
        put_packet_header(out, CODE_DATA, (size_t)n);
        put_body_bytes(answer, answer.sent, (size_t)n, out);
        answer.sent += n;
    } else if (answer.chunk + 1 < answer.chunks) {
        put_packet(out, CODE_FLUSH, "", 0);
        answer.chunk++;
        answer.paused = answer.gap_ms > 0;
    } else {
        answer.stage = 2;
    }
}

bool answer_next(demo_answer &answer, std::string &out) {
    switch (answer.stage) {
    case 0:
        emit_head(answer, out);
        answer.stage = 1;
        return true;
    case 1: emit_body(answer, out); return true;
    case 2:
        if (answer.load >= 0) put_text(out, CODE_LOAD, std::to_string(answer.load));
        put_packet(out, answer.end_code, "", 0);
        answer.stage = 3;
        return true;
    default: return false;
    }
}

bool answer_done(const demo_answer &answer) {
    return answer.stage >= 3;
}

// Status lines, dates and the host's own error pages.
#include "host.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

namespace {

struct status_text {
    int status;
    const char *line;
    const char *message; /**< body text of the error page; null for non-errors */
};

// Each line must begin with three digits and a space, because host_send_error skips four
// characters to get the bare reason. The rows for 100, 200, 300, 400 and 500 must stay:
// ap_get_status_line uses them as fallbacks without a null check.
const status_text statuses[] = {
    {100, "100 Continue", nullptr},
    {101, "101 Switching Protocols", nullptr},
    {200, "200 OK", nullptr},
    {201, "201 Created", nullptr},
    {202, "202 Accepted", nullptr},
    {203, "203 Non-Authoritative Information", nullptr},
    {204, "204 No Content", nullptr},
    {205, "205 Reset Content", nullptr},
    {206, "206 Partial Content", nullptr},
    {300, "300 Multiple Choices", nullptr},
    {301, "301 Moved Permanently", "The document has moved."},
    {302, "302 Found", "The document has moved."},
    {303, "303 See Other", "The document has moved."},
    {304, "304 Not Modified", nullptr},
    {307, "307 Temporary Redirect", "The document has moved."},
    {400, "400 Bad Request", "Your browser sent a request that this server could not understand."},
    {401, "401 Authorization Required", "This server could not verify that you are authorized."},
    {403, "403 Forbidden", "You don't have permission to access the requested URL on this server."},
    {404, "404 Not Found", "The requested URL was not found on this server."},
    {405, "405 Method Not Allowed", "The requested method is not allowed for the URL."},
    {406, "406 Not Acceptable", "No acceptable representation of the resource was found."},
    {408, "408 Request Time-out", "The server timed out waiting for the request."},
    {409, "409 Conflict", "The request conflicts with the state of the resource."},
    {410, "410 Gone", "The requested resource is no longer available on this server."},
    {411, "411 Length Required", "A request of the requested method requires a valid Content-length."},
    {412, "412 Precondition Failed", "The precondition on the request evaluated to false."},
    {413, "413 Request Entity Too Large", "The request body is larger than this server accepts."},
    {414, "414 Request-URI Too Large",
     "The requested URL's length exceeds the capacity limit for this server."},
    {415, "415 Unsupported Media Type", "The media type of the request is not supported."},
    {417, "417 Expectation Failed", "The expectation given in the Expect request header could not be met."},
    {500, "500 Internal Server Error",
     "The server encountered an internal error and was unable to complete your request."},
    {501, "501 Method Not Implemented", "The server does not support the action requested."},
    {502, "502 Bad Gateway", "The proxy server received an invalid response from an upstream server."},
    {503, "503 Service Temporarily Unavailable", "The server is temporarily unable to service your request."},
    {504, "504 Gateway Time-out", "The upstream server did not answer in time."},
    {505, "505 HTTP Version Not Supported", "The HTTP version of the request is not supported."},
};

const status_text *find_status(int status) {
    for (const status_text &s : statuses)
        if (s.status == status) return &s;
    return nullptr;
}

// Indexed by tm_wday, where 0 is Sunday. Fixed English names keep the header independent of the
// locale, which strftime would follow.
const char day_names[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

// The date in the form HTTP headers use, into out (at least 30 bytes).
static void format_http_date(char *out, size_t size, time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT": 29
    // characters and the terminating null, hence the 30 bytes.
    snprintf(out, size, "%s, %02d %s %04d %02d:%02d:%02d GMT", day_names[tm.tm_wday], tm.tm_mday,
             month_names[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const char *host_http_date(pool *p, time_t t) {
    char buf[40];
    format_http_date(buf, sizeof buf, t);
    // buf ends with this call, so the caller gets a copy that lives as long as p.
    return ap_pstrdup(p, buf);
}

// The Date header value for second t; formatted once per second.
const char *host_current_date(time_t t) {
    static time_t cached = -1;
    static char buf[40];
    if (t != cached) {
        format_http_date(buf, sizeof buf, t);
        cached = t;
    }
    // The pointer is to the static buffer, which a later call for another second overwrites.
    return buf;
}

// Answers with the host's HTML page for status; the connection closes
// after statuses that leave the request stream in doubt.
void host_send_error(request_rec *r, int status) {
    const status_text *st = find_status(status);
    // A code without its own sentence borrows its class's: 418 takes that of 400, 599 that of 500.
    // Below 400 there is nothing to borrow, so msg becomes empty.
    if (!st || !st->message) st = find_status(status >= 500 ? 500 : status >= 400 ? 400 : status);
    r->status = status;
    r->status_line = nullptr;
    // Drops what a handler had set for its own answer, such as a file's length. err_headers_out is
    // left alone, so the Location from redirect_to_directory survives.
    ap_clear_table(r->headers_out);
    r->content_type = "text/html; charset=iso-8859-1";
    r->content_encoding = nullptr;
    if (status == HTTP_METHOD_NOT_ALLOWED) ap_table_setn(r->headers_out, "Allow", "GET, HEAD, OPTIONS");
    const char *msg = st && st->message ? st->message : "";
    const char *line = ap_get_status_line(status);
    // The body is built whole before the header goes out, since Content-Length needs its size. For
    // 404, line + 4 skips "404 " and leaves "Not Found".
    char *body = ap_psprintf(r->pool,
                             "<!DOCTYPE html>\n<html><head>\n<title>%s</title>\n</head><body>\n"
                             "<h1>%s</h1>\n<p>%s</p>\n</body></html>\n",
                             line, line + 4, msg);
    ap_table_setn(r->headers_out, "Content-Length", ap_psprintf(r->pool, "%zu", strlen(body)));
    ap_send_http_header(r);
    ap_rputs(body, r);
}

extern "C" const char *ap_get_status_line(int status) {
    const status_text *s = find_status(status);
    if (s) return s->line;
    if (status >= 100 && status < 600) {
        static const int class_default[] = {100, 200, 300, 400, 500};
        // An unlisted code takes its class's general line: 418 / 100 - 1 is 3, which selects 400.
        return find_status(class_default[status / 100 - 1])->line;
    }
    // Codes outside 100 to 599 read as a server error, so the result is never null.
    return find_status(500)->line;
}

/*
 * announce.cpp: a runner's word of itself to its server's registration:
 * its address and port, its index, its state (starting, enabled,
 * draining, gone) and its load, as a flat JSON object in a POST to
 * ?announce.  The runner signs the time and the body with the runner
 * link's secret (X-Tessil-Signature: t=<unix seconds>, v=<hex>), so that
 * the secret never travels; a signature older than the registration's
 * max-age, or one taken before, is refused.  Every refusal leaves one log
 * line and changes nothing.
 */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "backend/backend.h"
#include "status/status.h"

// Takes a signed POST in which a runner lists or unlists itself with its server, and answers with
// the runner's state as JSON. announce_query picks the request out by its query string: "announce"
// and "announce&x=1" match, "announcement" and null do not. announce_handler then settles method,
// registration and client address before it reads the body, and checks the signature before it
// takes the fields apart. The helpers that check hand back null or the reason as text, which goes
// out through refuse. Only when all of them pass does list_runner or unlist_runner get the
// listing.
int announce_query(const char *args) {
    return args && strncmp(args, "announce", 8) == 0 && (args[8] == '\0' || args[8] == '&');
}

static int refuse(request_view *r, int status, const char *reason) {
    return manage_refuse(r, "announcement", status, reason);
}

/* "t=<seconds>, v=<64 hex digits>", in either order: 1 with both set. */
static int parse_signature(const char *text, long long *seconds, unsigned char mac[LINK_SIGNATURE_SIZE]) {
    int has_time = 0, has_mac = 0;
    // Each pass skips separators and takes one item. When an item comes twice the later one
    // counts: "t=5, t=7" leaves 7.
    for (const char *p = text; *p;) {
        while (*p == ' ' || *p == ',' || *p == '\t') p++;
        if (p[0] == 't' && p[1] == '=') {
            p += 2;
            long long value = 0;
            int digits = 0;
            // Twelve digits at most keep the value below 10^12, far from overflow; a thirteenth
            // digit stops the loop and is refused by the next test.
            for (; *p >= '0' && *p <= '9' && digits < 12; p++, digits++) value = value * 10 + (*p - '0');
            if (digits == 0 || (*p && *p != ',' && *p != ' ')) return 0;
            *seconds = value;
            has_time = 1;
        } else if (p[0] == 'v' && p[1] == '=') {
            p += 2;
            for (int i = 0; i < LINK_SIGNATURE_SIZE; i++, p += 2) {
                // The second digit is read only when the first is one, so a text that ends early
                // is never read past its terminator.
                int high = hex_value(p[0]), low = high >= 0 ? hex_value(p[1]) : -1;
                if (low < 0) return 0;
                // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
                mac[i] = (unsigned char)(high * 16 + low);
            }
            // One hex digit too many ends up here and is refused, so the length must match
            // exactly.
            if (*p && *p != ',' && *p != ' ') return 0;
            has_mac = 1;
        } else if (*p) {
            return 0;
        }
    }
    return has_time && has_mac;
}

/* The first signature bytes, as the record keeps them against replays. */
static uint64_t signature_word(const unsigned char mac[LINK_SIGNATURE_SIZE]) {
    uint64_t word = 0;
    // The first byte ends up highest: 01 02 03 04 05 06 07 08 becomes 0x0102030405060708.
    for (int i = 0; i < 8; i++) word = word << 8 | mac[i];
    return word;
}

/* The signature of body, checked: null, or why it is refused (403). */
static const char *signature_refused(request_view *r, const srun_group *group, const char *body, long length,
                                     long long *seconds, uint64_t *word) {
    const char *header = manage_header(r, "X-Tessil-Signature");
    unsigned char mac[LINK_SIGNATURE_SIZE];
    if (!header) return "no signature (X-Tessil-Signature)";
    if (!parse_signature(header, seconds, mac))
        return "a signature that is not t=<unix seconds>, v=<64 hex digits>";
    // Positive for a signature from the past, negative for one from the future. The parser's digit
    // limit keeps the subtraction from overflowing.
    long long now = (long long)time(nullptr), age = now - *seconds;
    // The limit itself still passes: with a max_age of 60, an age of 60 is taken and 61 refused.
    // The same span holds for clocks that run ahead.
    if (age > group->max_age)
        return mem_printf(r->pool,
                          "a signature made %lld s ago, more than the registration's max-age of %d s: a "
                          "replay, or a clock that is off",
                          age, group->max_age);
    if (-age > group->max_age)
        return mem_printf(r->pool, "a signature made %lld s ahead of this server's clock", -age);
    // The signed seconds go into the check with the body, so neither can be changed without the
    // other's signature failing.
    if (!link_signature_valid(group->settings.link, *seconds, body, (size_t)length, mac))
        return "a wrong signature: not made with the runners' secret";
    *word = signature_word(mac);
    return nullptr;
}

/* The client's address as IPv4, an IPv6-mapped one too: 1 with *address. */
static int client_ipv4(request_view *r, uint32_t *address) {
    // A missing address becomes an empty text, which inet_pton does not accept, so the result is 0
    // and not a crash.
    const char *ip = r->remote_ip ? r->remote_ip : "";
    if (strncmp(ip, "::ffff:", 7) == 0) ip += 7;
    in_addr a;
    if (inet_pton(AF_INET, ip, &a) != 1) return 0;
    *address = a.s_addr;
    return 1;
}

static int loopback(uint32_t address) {
    return (ntohl(address) >> 24) == 127;
}

/* The listing the fields say: null, or why they are refused (400). */
static const char *fields_refused(request_view *r, const manage_fields *fields, runner_listing *what,
                                  int *gone) {
    const char *host = fields->host;
    uint32_t client = 0;
    int from_ipv4 = client_ipv4(r, &client);
    if (!host || !host[0] || strcmp(host, "0.0.0.0") == 0) {
        // A runner that listens on every address leaves it to the web server.
        if (!from_ipv4)
            return mem_printf(r->pool, "no host, and the client %s is no IPv4 address", r->remote_ip);
        what->address = client;
    } else {
        in_addr a;
        if (inet_pton(AF_INET, host, &a) != 1)
            return mem_printf(r->pool, "host must be an IPv4 address, not '%s'", manage_shown(r, host));
        what->address = a.s_addr;
    }
    // To the web server a loopback address means its own machine, so only a client on that machine
    // may announce one. An address taken from the client itself passes this test.
    if (loopback(what->address) && !(from_ipv4 && loopback(client)))
        return mem_printf(r->pool, "a loopback address from %s: announce the address the web server reaches",
                          r->remote_ip);
    if (!fields->port || !parse_number(fields->port, 1, 65535, &what->port))
        return mem_printf(r->pool, "port must be a number between 1 and 65535, not '%s'",
                          manage_shown(r, fields->port ? fields->port : ""));
    if (!fields->index || !parse_number(fields->index, 0, RUNNER_INDEX_MAX, &what->index))
        return mem_printf(r->pool, "index must be a number between 0 and %d, not '%s'", RUNNER_INDEX_MAX,
                          manage_shown(r, fields->index ? fields->index : ""));
    // The state may be left out; host, too, has a fallback, but port and index must be given.
    const char *state = fields->state ? fields->state : "enabled";
    static const char *const states[] = {"starting", "enabled", "draining"};
    // Runs parallel to states: the same index names the word and its value, so a runner that is
    // starting is listed as disabled.
    static const int admins[] = {ADMIN_DISABLED, ADMIN_ENABLED, ADMIN_DRAINING};
    *gone = strcmp(state, "gone") == 0;
    // Needs admin to be negative on entry, which stands for "no state matched yet". For "gone" the
    // loop does not run and admin stays unset.
    for (int i = 0; i < 3 && !*gone && what->admin < 0; i++)
        if (strcmp(state, states[i]) == 0) what->admin = admins[i];
    if (!*gone && what->admin < 0)
        return mem_printf(r->pool, "state must be starting, enabled, draining or gone, not '%s'",
                          manage_shown(r, state));
    if (fields->load && !parse_number(fields->load, 0, 1000000, &what->load))
        return mem_printf(r->pool, "load must be a number of per mille, not '%s'",
                          manage_shown(r, fields->load));
    return nullptr;
}

static void answer(request_view *r, const runner_listing *what, const listing_result *result,
                   const char *state) {
    char host[INET_ADDRSTRLEN];
    in_addr a = {};
    a.s_addr = what->address;
    inet_ntop(AF_INET, &a, host, sizeof host);
    response_header(r, "Cache-Control", "no-store", 0);
    response_content_type(r, "application/json");
    response_send_header(r);
    if (r->header_only) return;
    // A negative was means there was no earlier state, and must not index the names.
    response_printf(r, "{\"runner\":\"%s:%d\",\"index\":%d,\"state\":\"%s\",\"was\":\"%s\"}\n", host,
                    what->port, what->index, state,
                    result->was < 0 ? "none" : runner_admin_names[result->was]);
}

/* POST ?announce, from a client the registration allows, signed. */
int announce_handler(request_view *r) {
    server_config *config = r->config;
    if (strcmp(r->method, "POST") != 0) {
        // HTTP wants a 405 to name the methods that are allowed.
        response_header(r, "Allow", "POST", 0);
        return refuse(r, 405,
                      mem_printf(r->pool, "%s changes nothing: only POST", manage_shown(r, r->method)));
    }
    srun_group *group = registration_of(config);
    if (!group) return refuse(r, 403, "registration is off: no registration in the configuration");
    // Without an allow list every client address goes on to the signature check.
    if (group->allow && !address_allowed(group->allow, r->remote_ip))
        return refuse(r, 403,
                      mem_printf(r->pool, "client %s is not among the registration's allow", r->remote_ip));
    char *body;
    long length;
    const char *why = nullptr;
    int status = manage_read_body(r, &body, &length, &why);
    if (status) return refuse(r, status, why);
    long long seconds = 0;
    uint64_t word = 0;
    // Checked over the body as it was read, before parsing, so fields from an unsigned body are
    // never looked at.
    if ((why = signature_refused(r, group, body, length, &seconds, &word))) return refuse(r, 403, why);
    manage_fields fields;
    if ((status = manage_parse_fields(r, body, 1, &fields, &why))) return refuse(r, status, why);
    if (fields.control) return refuse(r, 400, "a field holds a control character");
    runner_listing what;
    int gone = 0;
    if ((why = fields_refused(r, &fields, &what, &gone))) return refuse(r, 400, why);
    // The time the runner signed goes into the listing, not the time the request arrived.
    what.announced = seconds;
    what.signature = word;
    what.by = mem_printf(r->pool, "announcement from %s", r->remote_ip);
    listing_result result;
    int outcome = gone ? unlist_runner(config, group, &what, "its runner announced it is gone", &result)
                       : list_runner(config, group, &what, &result);
    if (listing_status(outcome) != 200)
        return refuse(r, listing_status(outcome), listing_refusal(r, &what, &result));
    // what.admin is not set for a runner that is gone, so its name is given directly.
    answer(r, &what, &result, gone ? "gone" : runner_admin_names[what.admin]);
    return HOST_OK;
}

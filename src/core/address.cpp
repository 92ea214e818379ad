/*
 * address.cpp: client addresses and prefixes that a server allows for
 * something (management, announcements), and the match of a client's
 * address against them.
 */
#include <arpa/inet.h>
#include <string.h>

#include "core/tessil.h"

/* An IPv4 address written as IPv6 (::ffff:a.b.c.d) is the IPv4 address:
 * a server listening on IPv6 sees IPv4 clients so. */
static void unmap(address_rule *a) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a->family != AF_INET6 || a->bits < 96 || memcmp(a->bytes, mapped, sizeof mapped) != 0) return;
    memmove(a->bytes, a->bytes + 12, 4);
    memset(a->bytes + 4, 0, 12);
    a->family = AF_INET;
    a->bits -= 96;
}

/* text as an address, with a prefix length after a slash or else a whole
 * one: 1, or 0 when it is none. */
int parse_address_rule(const char *text, address_rule *out) {
    char address[INET6_ADDRSTRLEN];
    const char *slash = strchr(text, '/');
    size_t length = slash ? (size_t)(slash - text) : strlen(text);
    if (length == 0 || length >= sizeof address) return 0;
    memcpy(address, text, length);
    address[length] = '\0';
    memset(out, 0, sizeof *out);
    int most;
    if (inet_pton(AF_INET, address, out->bytes) == 1) {
        out->family = AF_INET;
        most = 32;
    } else if (inet_pton(AF_INET6, address, out->bytes) == 1) {
        out->family = AF_INET6;
        most = 128;
    } else {
        return 0;
    }
    out->bits = most;
    if (slash && (!slash[1] || slash[1] == ' ' || !parse_number(slash + 1, 0, most, &out->bits))) return 0;
    unmap(out);
    return 1;
}

/* 1 when a and b agree in their first bits bits. */
static int same_prefix(const unsigned char *a, const unsigned char *b, int bits) {
    int whole = bits / 8, rest = bits % 8;
    if (memcmp(a, b, (size_t)whole) != 0) return 0;
    if (!rest) return 1;
    unsigned char mask = (unsigned char)(0xff << (8 - rest));
    return ((a[whole] ^ b[whole]) & mask) == 0;
}

int address_allowed(const address_rule *rules, const char *client) {
    address_rule address;
    if (!rules || !client || !parse_address_rule(client, &address)) return 0;
    for (const address_rule *rule = rules; rule; rule = rule->next)
        if (rule->family == address.family && same_prefix(rule->bytes, address.bytes, rule->bits)) return 1;
    return 0;
}

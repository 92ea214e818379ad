/*
 * dns.cpp: the little of DNS a directory of runners needs: a question for
 * an SRV name or an A record, and the reading of its answer.  An answer
 * comes from the network: every read is bounded by the packet, and a
 * compressed name follows at most a fixed number of pointers.
 */
#include <arpa/inet.h>
#include <string.h>
#include <strings.h>

#include "directory/directory.h"

#define CLASS_IN    1
#define TYPE_OPT    41
#define HEADER_SIZE 12
#define NAME_SIZE   256 /* a name as text, with its terminator */
#define MAX_JUMPS   32  /* compression pointers one name may follow */

namespace {

void put16(unsigned char *at, int value) {
    at[0] = (unsigned char)(value >> 8);
    at[1] = (unsigned char)value;
}

int get16(const unsigned char *at) {
    return at[0] << 8 | at[1];
}

/* name as labels at packet[at...], within room: the offset after it, or 0. */
int put_name(const char *name, unsigned char *packet, int at, int room) {
    for (const char *label = name; *label;) {
        const char *dot = strchr(label, '.');
        int length = dot ? (int)(dot - label) : (int)strlen(label);
        if (length == 0 || length > 63 || at + 1 + length >= room) return 0;
        packet[at++] = (unsigned char)length;
        memcpy(packet + at, label, (size_t)length);
        at += length;
        label += length + (dot ? 1 : 0);
    }
    if (at >= room) return 0;
    packet[at++] = 0;
    return at;
}

/* The name at packet[at...] as text into text (NAME_SIZE): the offset
 * after it where it stands (not where a pointer led), or -1 when broken. */
int read_name(const unsigned char *packet, int length, int at, char *text) {
    int out = 0, after = -1;
    for (int jumps = 0; jumps <= MAX_JUMPS;) {
        if (at >= length) return -1;
        int label = packet[at];
        if (label == 0) {
            text[out] = '\0';
            return after >= 0 ? after : at + 1;
        }
        if ((label & 0xC0) == 0xC0) {
            if (at + 1 >= length) return -1;
            if (after < 0) after = at + 2;
            at = (label & 0x3F) << 8 | packet[at + 1];
            jumps++;
            continue;
        }
        if ((label & 0xC0) != 0 || at + 1 + label > length || out + label + 2 > NAME_SIZE) return -1;
        if (out) text[out++] = '.';
        memcpy(text + out, packet + at + 1, (size_t)label);
        out += label;
        at += 1 + label;
    }
    return -1;
}

/* Names compare without case, and without a final dot. */
int same_name(const char *a, const char *b) {
    size_t la = strlen(a), lb = strlen(b);
    if (la && a[la - 1] == '.') la--;
    if (lb && b[lb - 1] == '.') lb--;
    return la == lb && strncasecmp(a, b, la) == 0;
}

/* One resource record at packet[*at...]: its owner, type and data. */
struct record {
    char owner[NAME_SIZE];
    int type;
    int data; /**< offset of its data */
    int data_length;
};

int read_record(const unsigned char *packet, int length, int *at, record *r) {
    int p = read_name(packet, length, *at, r->owner);
    if (p < 0 || p + 10 > length) return 0;
    r->type = get16(packet + p);
    r->data_length = get16(packet + p + 8);
    r->data = p + 10;
    if (r->data + r->data_length > length) return 0;
    *at = r->data + r->data_length;
    return 1;
}

/* An SRV record's data into the next target, its name kept in out. */
void take_srv(const unsigned char *packet, int length, const record *r, dns_answer *out) {
    char target[NAME_SIZE];
    if (r->data_length < 7 || read_name(packet, length, r->data + 6, target) < 0 || !target[0]) return;
    int size = (int)strlen(target) + 1;
    // A target with no room here: the answer holds only part of the list.
    if (out->count >= DNS_TARGETS || out->names_used + size > DNS_NAMES_SIZE) {
        out->truncated = 1;
        return;
    }
    srv_target *t = &out->targets[out->count++];
    *t = srv_target{};
    t->priority = get16(packet + r->data);
    t->weight = get16(packet + r->data + 2);
    t->port = get16(packet + r->data + 4);
    t->name = out->names_used;
    memcpy(out->names + out->names_used, target, (size_t)size);
    out->names_used += size;
}

/* An A record: the address of the question's name, or of a target. */
void take_address(const unsigned char *packet, const record *r, const char *name, int type, dns_answer *out) {
    if (r->data_length != 4) return;
    uint32_t address;
    memcpy(&address, packet + r->data, 4);
    if (type == DNS_TYPE_A && same_name(r->owner, name) && !out->has_address) {
        out->address = address;
        out->has_address = 1;
        return;
    }
    for (int i = 0; i < out->count; i++) {
        srv_target *t = &out->targets[i];
        if (!t->has_address && same_name(out->names + t->name, r->owner)) {
            t->address = address;
            t->has_address = 1;
        }
    }
}

} // namespace

int dns_question(const char *name, int type, uint16_t id, unsigned char *packet, int room) {
    if (room < HEADER_SIZE + 16) return 0;
    memset(packet, 0, HEADER_SIZE);
    put16(packet, id);
    put16(packet + 2, 0x0100); // recursion desired
    put16(packet + 4, 1);      // one question
    put16(packet + 10, 1);     // one additional record: EDNS, for an answer of more than 512 bytes
    int at = put_name(name, packet, HEADER_SIZE, room);
    if (!at || at + 4 + 11 > room) return 0;
    put16(packet + at, type);
    put16(packet + at + 2, CLASS_IN);
    at += 4;
    packet[at] = 0; // the root's name
    put16(packet + at + 1, TYPE_OPT);
    put16(packet + at + 3, DNS_PACKET_SIZE);
    memset(packet + at + 5, 0, 6); // no extended code, version 0, no flags, no options
    return at + 11;
}

int dns_read_answer(const unsigned char *packet, int length, uint16_t id, const char *name, int type,
                    dns_answer *out) {
    out->rcode = 0;
    out->truncated = 0;
    out->count = 0;
    out->names_used = 0;
    out->has_address = 0;
    if (length < HEADER_SIZE || get16(packet) != id) return 0;
    int flags = get16(packet + 2);
    if (!(flags & 0x8000)) return 0; // not an answer
    out->rcode = flags & 0x000F;
    out->truncated = (flags & 0x0200) != 0;
    int questions = get16(packet + 4);
    int records = get16(packet + 6) + get16(packet + 8) + get16(packet + 10);
    int at = HEADER_SIZE;
    char asked[NAME_SIZE];
    for (int i = 0; i < questions; i++) {
        at = read_name(packet, length, at, asked);
        if (at < 0 || at + 4 > length) return 0;
        at += 4;
    }
    // The SRV records first, wherever they stand, then the addresses.
    int start = at;
    for (int pass = 0; pass < 2; pass++) {
        at = start;
        for (int i = 0; i < records; i++) {
            record r;
            if (!read_record(packet, length, &at, &r)) return out->truncated;
            if (pass == 0 && r.type == DNS_TYPE_SRV && type == DNS_TYPE_SRV && same_name(r.owner, name))
                take_srv(packet, length, &r, out);
            else if (pass == 1 && r.type == DNS_TYPE_A)
                take_address(packet, &r, name, type, out);
        }
    }
    return 1;
}

int target_index(const char *name) {
    size_t label = strcspn(name, ".");
    size_t digits = 0;
    while (digits < label && name[label - 1 - digits] >= '0' && name[label - 1 - digits] <= '9') digits++;
    if (digits == 0 || digits > 6) return -1;
    int index = 0;
    for (size_t i = label - digits; i < label; i++) index = index * 10 + (name[i] - '0');
    return index <= RUNNER_INDEX_MAX ? index : -1;
}

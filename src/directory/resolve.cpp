/*
 * resolve.cpp: the upkeep of the groups, in the background job: a DNS
 * name's SRV records asked of its resolver over UDP (through the host's
 * waits, each bounded), its targets turned into the group's list; and a
 * registration's sweep.  A resolver that does not answer, or answers with
 * a failure, leaves the list as it was: an outage of the directory must
 * not take the runners away.  A problem is logged once, not at every
 * round it lasts.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "directory/directory.h"

int dns_ask(const sockaddr_in *resolver, const unsigned char *question, int length, unsigned char *answer,
            int room, long timeout_ms) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    keep_socket(fd);
    int got = -1, error = ETIMEDOUT;
    // Connected, so that only the resolver's datagrams come in.
    if (connect(fd, (const sockaddr *)resolver, sizeof *resolver) < 0 ||
        send(fd, question, (size_t)length, 0) < 0) {
        error = errno;
    } else {
        uint64_t deadline = monotonic_now_us() + (uint64_t)timeout_ms * 1000;
        // A stray datagram (an answer to an earlier question) is passed over: a few at most.
        for (int datagrams = 0; datagrams < 16 && got < 0; datagrams++) {
            uint64_t now = monotonic_now_us();
            long left = now < deadline ? (long)((deadline - now + 999) / 1000) : 0;
            if (left <= 0 || wait_socket(fd, 0, left) <= 0) break;
            ssize_t n = recv(fd, answer, (size_t)room, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n < 0) {
                error = errno;
                break;
            }
            if (n >= 2 && answer[0] == question[0] && answer[1] == question[1]) got = (int)n;
        }
    }
    close_socket(fd);
    if (got < 0) errno = error;
    return got;
}

namespace {

/* A problem of group's resolutions, said once while it lasts (over every
 * process: the word is the group's in the segment); null clears it. */
void problem(server_config *config, srun_group *group, const char *text) {
    counter_segment *s = runner_segment();
    if (!s || group->shared < 0) return;
    uint32_t h = 2166136261u;
    for (const char *c = text ? text : ""; *c; c++) h = (h ^ (unsigned char)*c) * 16777619u;
    if (!text) h = 0;
    uint32_t was = __atomic_exchange_n(&s->groups[group->shared].problem, h, __ATOMIC_RELAXED);
    if (text && was != h) server_log(config->server, LOG_LEVEL_WARNING, "DNS %s: %s", group->srv, text);
}

/* One question of type about name, its answer read into out: 1, or 0
 * with why (for problem) in text. */
int ask(srun_group *group, const char *name, int type, dns_answer *out, char *why, size_t size) {
    unsigned char question[512], packet[DNS_PACKET_SIZE];
    // Unguessable, so that an answer from off the path must guess it and
    // the port both; random() is unseeded and the same in every process.
    uint16_t id = 0;
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) != (ssize_t)sizeof id) id = (uint16_t)random();
    int length = dns_question(name, type, id, question, sizeof question);
    if (!length) {
        snprintf(why, size, "%s is no name that can be asked", name);
        return 0;
    }
    int got = dns_ask(&group->resolver, question, length, packet, sizeof packet,
                      (long)group->resolve_timeout * 1000);
    if (got < 0) {
        char reason[128];
        snprintf(why, size, "no answer about %s within %d s: %s; its runners stay as they are", name,
                 group->resolve_timeout, error_text(errno, reason, sizeof reason));
        return 0;
    }
    if (!dns_read_answer(packet, got, id, name, type, out)) {
        snprintf(why, size, "a broken answer about %s; its runners stay as they are", name);
        return 0;
    }
    return 1;
}

/* The address of target, from the answer or a question of its own. */
int target_address(srun_group *group, const dns_answer *answer, const srv_target *target, uint32_t *address,
                   char *why, size_t size) {
    if (target->has_address) {
        *address = target->address;
        return 1;
    }
    dns_answer own;
    const char *name = answer->names + target->name;
    if (!ask(group, name, DNS_TYPE_A, &own, why, size)) return 0;
    if (!own.has_address) {
        snprintf(why, size, "target %s has no IPv4 address, and is passed over", name);
        return 0;
    }
    *address = own.address;
    return 1;
}

} // namespace

void resolve_group(server_config *config, srun_group *group) {
    dns_answer answer;
    char why[320] = "";
    if (!ask(group, group->srv, DNS_TYPE_SRV, &answer, why, sizeof why)) {
        if (!background_stopping()) problem(config, group, why);
        return;
    }
    if (answer.rcode != 0 && answer.rcode != DNS_RCODE_NAME) {
        snprintf(why, sizeof why, "answer code %d; its runners stay as they are", answer.rcode);
        problem(config, group, why);
        return;
    }
    // Only part of the records, perhaps none: taken as the whole list, it
    // would unlist every runner it left out.
    if (answer.truncated) {
        snprintf(why, sizeof why,
                 "the answer was cut short or names more than %d targets; its runners stay as "
                 "they are",
                 DNS_TARGETS);
        problem(config, group, why);
        return;
    }
    // A name that is gone, or holds no record, lists no runner: its records decide.
    runner_listing targets[DNS_TARGETS];
    int count = 0, lowest = 65536;
    for (int i = 0; i < answer.count; i++)
        if (answer.targets[i].priority < lowest) lowest = answer.targets[i].priority;
    why[0] = '\0';
    for (int i = 0; i < answer.count && !background_stopping(); i++) {
        const srv_target *t = &answer.targets[i];
        const char *name = answer.names + t->name;
        runner_listing target;
        target.index = target_index(name);
        target.port = t->port;
        target.backup = t->priority > lowest;
        target.weight = t->weight < 1 ? 1 : t->weight > MAX_WEIGHT ? MAX_WEIGHT : t->weight;
        target.by = "DNS";
        if (target.index < 0) {
            snprintf(why, sizeof why, "target %s carries no index (a number that ends its first label)",
                     name);
            continue;
        }
        if (t->port == 0 || !target_address(group, &answer, t, &target.address, why, sizeof why)) continue;
        int same_index = 0, same_place = 0;
        for (int j = 0; j < count; j++) {
            same_index |= targets[j].index == target.index;
            same_place |= targets[j].address == target.address && targets[j].port == target.port;
        }
        char refused[200];
        if (same_index) {
            snprintf(why, sizeof why, "target %s has the index %d of another target", name, target.index);
        } else if (same_place) {
            snprintf(why, sizeof why, "target %s has the address and port of another target", name);
        } else if (target_refused(config, group, &target, refused, sizeof refused)) {
            snprintf(why, sizeof why, "target %s is passed over: %s", name, refused);
        } else {
            targets[count++] = target;
        }
    }
    if (background_stopping()) return;
    if (answer.rcode == DNS_RCODE_NAME) snprintf(why, sizeof why, "no such name: its runners leave");
    problem(config, group, why[0] ? why : nullptr);
    resolved_group(config, group, targets, count);
}

/* ---- the rounds ---- */

#define KEPT_SERVERS 256 /* server records one process keeps groups for */

namespace {
// The records whose groups this process keeps up: set at child init, read
// by the background job alone, forgotten at child exit.
server_config *watched[KEPT_SERVERS];
int watched_count;
} // namespace

void watch_groups(server_config *config) {
    if (!config->groups) return;
    if (watched_count < KEPT_SERVERS) {
        watched[watched_count++] = config;
        return;
    }
    static int warned; // once a process
    if (!warned++)
        server_log(config->server, LOG_LEVEL_WARNING, "the groups of more than %d servers are not kept up",
                   KEPT_SERVERS);
}

int groups_watched(void) {
    return watched_count;
}

void forget_groups(void) {
    watched_count = 0;
}

/* A registration is swept every second; a DNS name resolved at its
 * interval.  Every process follows the lists too, so that the idle
 * connections of a runner that left close even when no request comes. */
long run_groups(void *) {
    const int64_t sweep_every = 1000;
    int64_t now = unix_now_ms(), next = now + 60000;
    for (int s = 0; s < watched_count; s++) {
        server_config *config = watched[s];
        refresh_view(config);
        for (srun_group *group = config->groups; group; group = group->next) {
            if (background_stopping()) return 1;
            int64_t every = group->origin == ORIGIN_DNS ? (int64_t)group->resolve_every * 1000 : sweep_every;
            if (claim_group_upkeep(group, now, every)) {
                if (group->origin == ORIGIN_DNS)
                    resolve_group(config, group);
                else
                    sweep_group(config, group, now);
            }
            if (now + every < next) next = now + every;
        }
    }
    int64_t pause = next - unix_now_ms();
    return pause < 10 ? 10 : (long)pause;
}

/*
 * directory.h: runners that a directory names, and the upkeep of every
 * group of runners that join while the server runs, in each serving
 * process's background job: DNS SRV names resolved at their interval,
 * and the sweeps of registrations (runners not heard from, or found down
 * by their checks for too long).  Each is claimed in the shared segment,
 * so the server does it once however many processes it runs.
 */
#ifndef TESSIL_DIRECTORY_H
#define TESSIL_DIRECTORY_H

#include "backend/backend.h"

#define DNS_TYPE_A      1
#define DNS_TYPE_SRV    33
#define DNS_RCODE_NAME  3    /* NXDOMAIN: the name does not exist */
#define DNS_PACKET_SIZE 4096 /* the most of an answer over UDP (with EDNS) */
#define DNS_TARGETS     128  /* SRV records one answer holds at most */
#define DNS_NAMES_SIZE  8192 /* the targets' names, decoded */

/* One SRV record of an answer: its target's name (at name in the answer's
 * names), the address an A record of the answer gives it (if any). */
struct srv_target {
    int name = 0; /**< offset in dns_answer.names */
    int priority = 0, weight = 0, port = 0;
    uint32_t address = 0; /**< network order */
    int has_address = 0;
};

/* What an answer said. */
struct dns_answer {
    int rcode = 0;     /**< the answer's code: 0 fine, DNS_RCODE_NAME no such name */
    int truncated = 0; /**< 1: it holds only part: cut short, or more targets than fit here */
    int count = 0;     /**< targets */
    srv_target targets[DNS_TARGETS];
    char names[DNS_NAMES_SIZE];
    int names_used = 0;
    uint32_t address = 0; /**< an A question's answer, network order */
    int has_address = 0;
};

/* A question for name of type (DNS_TYPE_SRV, DNS_TYPE_A) with id into
 * packet (room bytes), recursion desired, with EDNS for a large answer:
 * its length, or 0 when the name is no DNS name or does not fit. */
int dns_question(const char *name, int type, uint16_t id, unsigned char *packet, int room);
/* Reads the answer to the question of id for name of type: 1 with *out
 * filled (SRV records of name, the A records of their targets; or name's
 * A record), or 0 when it is none (another id, broken, not an answer). */
int dns_read_answer(const unsigned char *packet, int length, uint16_t id, const char *name, int type,
                    dns_answer *out);
/* The runner index a target's name carries: the number that ends its
 * first label ("tomcat-3.example" is 3), or -1 when it holds none. */
int target_index(const char *name);

/* One question to resolver over UDP, every wait through the host and
 * bounded by timeout_ms in all: the answer's length, or -1 (errno). */
int dns_ask(const sockaddr_in *resolver, const unsigned char *question, int length, unsigned char *answer,
            int room, long timeout_ms);

/* Resolves group's SRV name once and lists what it names. */
void resolve_group(server_config *config, srun_group *group);

/* Child init: the records whose groups this process keeps up; child
 * exit: none.  groups_watched: how many. */
void watch_groups(server_config *config);
int groups_watched(void);
void forget_groups(void);
/* The background job's part: every watched group whose upkeep is due and
 * that this process claims; the pause to the next one due. */
long run_groups(void *unused);

#endif

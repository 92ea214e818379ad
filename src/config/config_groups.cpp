/*
 * config_groups.cpp: runners that join while the server runs, as the
 * configuration file gives them: a registration (<registration>: the
 * secret announcements must prove, the room, who may announce and the
 * settings every registered runner gets) and DNS names (<srun-dns>: an
 * SRV name, its resolver and its runners' settings).  What can't be used
 * stops the server with the file and line.
 */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "backend/backend.h"
#include "config.h"

// Turns the registration and srun-dns elements of http-server into srun_group records. load_groups
// takes the elements one by one; each loader rules out a duplicate, has read_group create the
// group with its room, runner settings and link, then reads what belongs to that sort of group
// alone. set_node finds their settings and treats an empty value like an absent one. Failures are
// reported through refuse, and config->error ends the loops in load_groups, so a group can be left
// half filled when loading stops.
static const config_node *set_node(config_node *first, const char *name) {
    const config_node *node = find_child(first, name);
    return node && node->value && node->value[0] ? node : nullptr;
}

// text is passed as an argument of "%s", so a percent sign quoted from the file is printed and not
// taken as a format. This only reports: the caller must still return.
static void refuse(server_config *config, const config_node *node, const char *text) {
    report_error(config, "%s:%d: %s", node->file, node->line, text);
}

/* A number setting within [low, high]: 1 set, 0 absent, -1 refused. */
static int group_number(server_config *config, config_node *first, const char *name, long low, long high,
                        const char *unit, int *out) {
    const config_node *node = set_node(first, name);
    // *out is left alone, so the group keeps the value it already had.
    if (!node) return 0;
    if (parse_number(node->value, low, high, out)) return 1;
    // With "90000" for expire this reads "expire must be a number of seconds between 0 and 86400,
    // not '90000'": unit brings its own leading blank.
    refuse(config, node,
           mem_printf(config->pool, "%s must be a number%s between %ld and %ld, not '%s'", name, unit, low,
                      high, printable_text(config, node->value)));
    return -1;
}

/* The addresses and prefixes of allow, separated by blanks or commas. */
static int read_allow(server_config *config, config_node *first, srun_group *group) {
    const config_node *node = set_node(first, "allow");
    if (!node) return 1;
    // strtok_r writes into the text it splits, so it gets a copy and the node's value stays whole
    // for the message.
    char *text = pool_strdup(config, node->value);
    for (char *save = nullptr, *word = strtok_r(text, " \t,", &save); word;
         word = strtok_r(nullptr, " \t,", &save)) {
        address_rule rule;
        if (!parse_address_rule(word, &rule)) {
            refuse(config, node,
                   mem_printf(config->pool,
                              "allow takes client addresses or prefixes such as 10.0.0.0/8 or ::1, not '%s'",
                              printable_text(config, word)));
            return 0;
        }
        address_rule *kept = (address_rule *)pool_alloc(config, sizeof(address_rule));
        *kept = rule;
        kept->next = group->allow;
        group->allow = kept;
    }
    return 1;
}

/* The link's settings for every runner of the group: TLS verifies each
 * runner against one name, which all their certificates carry. */
static int read_link(server_config *config, config_node *first, const config_node *element,
                     srun_group *group) {
    const config_node *tls = set_node(first, "tls");
    // Without tls-name, load_link_security would fall back to the entry's own host, but the entry
    // here is the settings the group shares, not one runner. A word that means neither on nor off
    // is left for that function to refuse.
    if (tls && strcmp(tls->value, "off") != 0 && strcmp(tls->value, "false") != 0 &&
        strcmp(tls->value, "no") != 0 && !set_node(first, "tls-name")) {
        refuse(config, tls,
               mem_printf(config->pool,
                          "tls in %s needs tls-name: the name every one of its runners' certificates carries",
                          element->name));
        return 0;
    }
    load_link_security(config, first, &group->settings);
    // load_link_security returns nothing, so its refusal is read back from config->error.
    return !config->error;
}

/* The group's element, its line, its room and its runners' settings. */
static srun_group *read_group(server_config *config, config_node *element, int origin, const char *name) {
    // The group is created before its settings are read and is not taken back on a refusal, so
    // callers look for duplicates before they call this.
    srun_group *group = add_group(config, origin, name);
    group->defined_file = element->file;
    group->defined_line = element->line;
    config_node *first = element->first_child;
    if (group_number(config, first, "max-runners", 1, LISTED_RUNNERS, "", &group->max_runners) < 0 ||
        !load_group_settings(config, first, &group->settings) || !read_link(config, first, element, group))
        return nullptr;
    return group;
}

/* <registration>: its secret is the runners' own, which every
 * announcement must prove; without one anyone could add a runner. */
static void load_registration(server_config *config, config_node *element) {
    if (registration_of(config)) {
        refuse(config, element, "a second registration: a server has one");
        return;
    }
    srun_group *group = read_group(config, element, ORIGIN_REGISTERED, "registration");
    if (!group) return;
    config_node *first = element->first_child;
    // The link stays null with neither a secret nor TLS, and exists without a secret when TLS
    // alone is on: both have to be tested.
    if (!group->settings.link || !group->settings.link->secret) {
        refuse(
            config, element,
            "registration needs secret or secret-file: the runners' secret, which every announcement proves");
        return;
    }
    if (group_number(config, first, "expire", 0, 86400, " of seconds", &group->expire) < 0 ||
        group_number(config, first, "remove-after", 1, 86400, " of seconds", &group->remove_after) < 0 ||
        group_number(config, first, "max-age", 1, 3600, " of seconds", &group->max_age) < 0 ||
        !read_allow(config, first, group))
        return;
    // Relies on tessil-status having been read before load_groups is called.
    if (config->status_disabled)
        refuse(config, element,
               "registration needs /tessil-status, where runners announce: tessil-status is off");
}

/* A DNS name: letters, digits, '-', '_' and dots, at most 253 long. */
static int valid_dns_name(const char *name) {
    // label counts the characters since the last dot.
    size_t length = strlen(name), label = 0;
    if (length == 0 || length > 253) return 0;
    for (const char *c = name; *c; c++) {
        if (*c == '.') {
            // An empty label is refused when more text follows: "a..b" fails at its second dot,
            // while "app.example." with its final dot passes.
            if (label == 0 && c[1]) return 0;
            label = 0;
            continue;
        }
        // label grows only for an allowed character; the 64th in one label refuses the name.
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-' ||
              *c == '_') ||
            ++label > 63)
            return 0;
    }
    return 1;
}

/* The resolver a DNS name is asked of: given, else the system's first
 * nameserver, else this host's.  1, or 0 refused. */
static int read_resolver(server_config *config, config_node *first, srun_group *group) {
    const config_node *node = set_node(first, "resolver");
    // Stays in force when no resolver is set and resolv.conf can't be opened or names no IPv4
    // server.
    char text[64] = "127.0.0.1";
    if (node) {
        snprintf(text, sizeof text, "%s", node->value);
    } else if (FILE *conf = fopen("/etc/resolv.conf", "r")) {
        char line[256];
        for (int lines = 0; lines < 1000 && fgets(line, sizeof line, conf); lines++) {
            char address[64];
            if (sscanf(line, " nameserver %63s", address) == 1) {
                in_addr a;
                // An IPv6 nameserver such as ::1 fails here and the next line is tried.
                if (inet_pton(AF_INET, address, &a) == 1) {
                    snprintf(text, sizeof text, "%s", address);
                    break;
                }
            }
        }
        fclose(conf);
    }
    int port = 53;
    char *colon = strchr(text, ':');
    if (colon) *colon = '\0';
    in_addr address;
    if (node &&
        (inet_pton(AF_INET, text, &address) != 1 || (colon && !parse_number(colon + 1, 1, 65535, &port)))) {
        refuse(config, node,
               mem_printf(config->pool, "resolver must be an IPv4 address with an optional :port, not '%s'",
                          printable_text(config, node->value)));
        return 0;
    }
    // With no resolver set, the test above stopped at node and address is still unset: this call
    // fills it.
    if (!node && inet_pton(AF_INET, text, &address) != 1) address.s_addr = htonl(INADDR_LOOPBACK);
    group->resolver.sin_family = AF_INET;
    group->resolver.sin_addr = address;
    group->resolver.sin_port = htons((uint16_t)port);
    return 1;
}

static void load_dns_group(server_config *config, config_node *element) {
    config_node *first = element->first_child;
    const config_node *srv = set_node(first, "srv");
    if (!srv) {
        refuse(config, element,
               "srun-dns needs srv: the DNS SRV name of its runners, such as _srun._tcp.app.example");
        return;
    }
    if (!valid_dns_name(srv->value)) {
        refuse(
            config, srv,
            mem_printf(config->pool, "srv must be a DNS name, not '%s'", printable_text(config, srv->value)));
        return;
    }
    // Runs before read_group, so it meets only the groups of earlier elements. Case is ignored, as
    // in DNS: "App.example" repeats "app.example".
    for (const srun_group *other = config->groups; other; other = other->next)
        if (other->origin == ORIGIN_DNS && strcasecmp(other->srv, srv->value) == 0) {
            refuse(config, srv,
                   mem_printf(config->pool, "srv %s is named twice (%s:%d)", srv->value, other->defined_file,
                              other->defined_line));
            return;
        }
    srun_group *group = read_group(config, element, ORIGIN_DNS, srv->value);
    if (!group) return;
    // Points at the node's own string, so that string must live as long as the group.
    group->srv = srv->value;
    if (group_number(config, first, "resolve-every", 1, 86400, " of seconds", &group->resolve_every) < 0 ||
        group_number(config, first, "resolve-timeout", 1, 60, " of seconds", &group->resolve_timeout) < 0)
        return;
    // The result can be dropped: this is the last step, and a refusal is already reported.
    read_resolver(config, first, group);
}

// Each search resumes at node->next, or it would find the same element again. The first refusal
// ends both loops: after a bad registration no srun-dns is read.
void load_groups(server_config *config, config_node *http_server) {
    for (config_node *node = find_child(http_server->first_child, "registration"); node && !config->error;
         node = find_child(node->next, "registration"))
        load_registration(config, node);
    for (config_node *node = find_child(http_server->first_child, "srun-dns"); node && !config->error;
         node = find_child(node->next, "srun-dns"))
        load_dns_group(config, node);
}

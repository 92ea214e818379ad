/*
 * config_check.cpp: warnings about what the configuration file holds but
 * nothing reads: a misspelled element, a setting in the wrong place, one
 * from a file written for another version.  The file still loads.
 */
#include <string.h>

#include "config.h"

// Walks the parsed element tree and warns about names that have no use where they stand.
// check_config_tree starts at the root with KIND_FILE; check_children asks kind_of what a child is
// and descends with that kind, so the same name can be right under one parent and unknown under
// another. The tables below decide what counts as read: a setting added to the loader has to be
// added here too, or a correct file draws a warning. The walk changes no node and reports through
// report_warning alone.
#define INCLUDE_TAG "orlex:include"

/* What an element is, which decides the names read among its children. */
enum element_kind {
    KIND_FILE,    /* the root of the file */
    KIND_TOP,     /* "tessilroot" */
    KIND_SERVER,  /* "http-server" */
    KIND_RUNNER,  /* "srun", "srun-backup" */
    // One kind for two elements whose own settings differ: kind_of tells them apart by the
    // parent's name.
    KIND_GROUP,   /* "registration", "srun-dns" */
    KIND_PAGE,    /* "error-page" */
    KIND_VHOST,   /* "host" under "http-server" */
    KIND_WEB_APP, /* "web-app" */
    KIND_MAPPING, /* "servlet-mapping" */
    // No rule has this kind as its parent, so kind_of answers KIND_UNKNOWN for whatever stands
    // below a value.
    KIND_SETTING, /* a value: nothing is read among its children */
    // Stands in no rule: it is kind_of's answer when nothing matches. check_children does not
    // descend into such an element, so a misspelled block gives one warning and not one more for
    // each child.
    KIND_UNKNOWN  /* not read at all */
};

// One allowed pair of parent kind and child name. A pair stands once in the table, so the order of
// the rows doesn't matter. A name may return under another parent with another kind: "host" is a
// KIND_VHOST in KIND_SERVER but a KIND_SETTING in KIND_RUNNER.
struct child_rule {
    enum element_kind parent;
    const char *name;
    enum element_kind kind;
};

/* Every name read, by the kind of element it is read in. */
static const child_rule child_rules[] = {
    {KIND_FILE, "tessilroot", KIND_TOP},
    {KIND_TOP, "http-server", KIND_SERVER},
    {KIND_SERVER, "tessil-status", KIND_SETTING},
    {KIND_SERVER, "balance", KIND_SETTING},
    {KIND_SERVER, "srun", KIND_RUNNER},
    {KIND_SERVER, "srun-backup", KIND_RUNNER},
    {KIND_SERVER, "registration", KIND_GROUP},
    {KIND_SERVER, "srun-dns", KIND_GROUP},
    {KIND_SERVER, "srun-host", KIND_SETTING},
    {KIND_SERVER, "srun-port", KIND_SETTING},
    {KIND_SERVER, "connect-timeout", KIND_SETTING},
    {KIND_SERVER, "live-time", KIND_SETTING},
    {KIND_SERVER, "dead-time", KIND_SETTING},
    {KIND_SERVER, "max-idle", KIND_SETTING},
    {KIND_SERVER, "state", KIND_SETTING},
    {KIND_SERVER, "slow-start", KIND_SETTING},
    {KIND_SERVER, "check-interval", KIND_SETTING},
    {KIND_SERVER, "check-uri", KIND_SETTING},
    {KIND_SERVER, "check-timeout", KIND_SETTING},
    {KIND_SERVER, "check-rise", KIND_SETTING},
    {KIND_SERVER, "check-fall", KIND_SETTING},
    {KIND_SERVER, "tunnel-timeout", KIND_SETTING},
    {KIND_SERVER, "weight", KIND_SETTING},
    {KIND_SERVER, "read-timeout", KIND_SETTING},
    {KIND_SERVER, "max-fails", KIND_SETTING},
    {KIND_SERVER, "fail-timeout", KIND_SETTING},
    {KIND_SERVER, "error-page", KIND_PAGE},
    {KIND_SERVER, "app-dir", KIND_SETTING},
    {KIND_SERVER, "host", KIND_VHOST},
    {KIND_SERVER, "web-app", KIND_WEB_APP},
    {KIND_SERVER, "servlet-mapping", KIND_MAPPING},
    {KIND_RUNNER, "srun-host", KIND_SETTING},
    {KIND_RUNNER, "host", KIND_SETTING},
    {KIND_RUNNER, "srun-port", KIND_SETTING},
    {KIND_RUNNER, "port", KIND_SETTING},
    {KIND_RUNNER, "secret", KIND_SETTING},
    {KIND_RUNNER, "secret-file", KIND_SETTING},
    {KIND_RUNNER, "tls", KIND_SETTING},
    {KIND_RUNNER, "tls-ca-file", KIND_SETTING},
    {KIND_RUNNER, "tls-name", KIND_SETTING},
    {KIND_RUNNER, "tls-certificate", KIND_SETTING},
    {KIND_RUNNER, "tls-key", KIND_SETTING},
    {KIND_RUNNER, "connect-timeout", KIND_SETTING},
    {KIND_RUNNER, "live-time", KIND_SETTING},
    {KIND_RUNNER, "dead-time", KIND_SETTING},
    {KIND_RUNNER, "max-idle", KIND_SETTING},
    {KIND_RUNNER, "state", KIND_SETTING},
    {KIND_RUNNER, "slow-start", KIND_SETTING},
    {KIND_RUNNER, "check-interval", KIND_SETTING},
    {KIND_RUNNER, "check-uri", KIND_SETTING},
    {KIND_RUNNER, "check-timeout", KIND_SETTING},
    {KIND_RUNNER, "check-rise", KIND_SETTING},
    {KIND_RUNNER, "check-fall", KIND_SETTING},
    {KIND_RUNNER, "tunnel-timeout", KIND_SETTING},
    {KIND_RUNNER, "weight", KIND_SETTING},
    {KIND_RUNNER, "read-timeout", KIND_SETTING},
    {KIND_RUNNER, "max-fails", KIND_SETTING},
    {KIND_RUNNER, "fail-timeout", KIND_SETTING},
    {KIND_RUNNER, "index", KIND_SETTING},
    {KIND_PAGE, "exception-type", KIND_SETTING},
    {KIND_PAGE, "error-code", KIND_SETTING},
    {KIND_PAGE, "location", KIND_SETTING},
    {KIND_VHOST, "app-dir", KIND_SETTING},
    {KIND_VHOST, "web-app", KIND_WEB_APP},
    {KIND_VHOST, "servlet-mapping", KIND_MAPPING},
    {KIND_WEB_APP, "app-dir", KIND_SETTING},
    {KIND_WEB_APP, "servlet-mapping", KIND_MAPPING},
    {KIND_MAPPING, "url-pattern", KIND_SETTING},
};

/* The settings of "http-server" that make its one runner: not read once
 * it has "srun" or "srun-backup" elements. */
static const char *const default_runner_settings[] = {
    "srun-host",  "srun-port",  "connect-timeout", "live-time", "dead-time",     "max-idle",
    "state",      "slow-start", "check-interval",  "check-uri", "check-timeout", "check-rise",
    "check-fall", "weight",     "read-timeout",    "max-fails", "fail-timeout",  "tunnel-timeout"};

/* What a group's runners take from it: a runner's settings but its
 * address, index and state, which each runner's word gives. */
static const char *const group_runner_settings[] = {
    "secret",         "secret-file",     "tls",           "tls-ca-file",  "tls-name",   "tls-certificate",
    "tls-key",        "connect-timeout", "live-time",     "dead-time",    "max-idle",   "slow-start",
    "check-interval", "check-uri",       "check-timeout", "check-rise",   "check-fall", "tunnel-timeout",
    "weight",         "read-timeout",    "max-fails",     "fail-timeout", "max-runners"};
/* A registration's and a DNS name's own. */
static const char *const registration_settings[] = {"allow", "expire", "remove-after", "max-age"};
static const char *const dns_settings[] = {"srv", "resolver", "resolve-every", "resolve-timeout"};

// Compares whole names, case included: "Weight" does not match "weight".
static int listed_in(const char *const *names, size_t count, const char *name) {
    for (size_t i = 0; i < count; i++)
        if (strcmp(names[i], name) == 0) return 1;
    return 0;
}

// names must be an array, not a pointer: sizeof on a pointer would give a wrong count.
#define LISTED(names, name) listed_in(names, sizeof names / sizeof names[0], name)

// Tries child_rules first, then, for a group, the lists of group settings. Example: "srv" in
// "registration" has no rule and is not a runner setting; the parent's name selects
// registration_settings, which lacks it, so the answer is KIND_UNKNOWN. In "srun-dns" the same
// name is found in dns_settings and is a KIND_SETTING.
static enum element_kind kind_of(enum element_kind parent, const char *name, const char *parent_name) {
    for (const child_rule &rule : child_rules) {
        if (rule.parent == parent && strcmp(rule.name, name) == 0) return rule.kind;
    }
    // A group not named "registration" is taken for "srun-dns": a third KIND_GROUP element would
    // need its own branch here.
    if (parent == KIND_GROUP &&
        (LISTED(group_runner_settings, name) ||
         (strcmp(parent_name, "registration") == 0 ? LISTED(registration_settings, name)
                                                   : LISTED(dns_settings, name))))
        return KIND_SETTING;
    return KIND_UNKNOWN;
}

// Settings outside the list, such as "balance" or "error-page", stay valid beside "srun" elements.
static int is_default_runner_setting(const char *name) {
    for (const char *setting : default_runner_settings) {
        if (strcmp(setting, name) == 0) return 1;
    }
    return 0;
}

static int has_runner_elements(config_node *server) {
    return find_child(server->first_child, "srun") || find_child(server->first_child, "srun-backup");
}

// Needs a node with a parent, so not the root. The node's own name may hold anything and goes
// through printable_text; the parent's is printed as it is, since check_children descends only
// into elements whose names matched a table.
static void warn_unknown(server_config *config, const config_node *node) {
    const char *name = printable_text(config, node->name);
    if (!node->parent->parent)
        report_warning(config, "%s:%d: unknown element '%s' at the top level, ignored", node->file,
                       node->line, name);
    else
        report_warning(config, "%s:%d: unknown %s '%s' in '%s', ignored", node->file, node->line,
                       node->is_attribute ? "attribute" : "element", name, node->parent->name);
}

// The tables bound the recursion, however deep the file nests: the longest way down is root,
// tessilroot, http-server, host, web-app, servlet-mapping, url-pattern.
static void check_children(server_config *config, config_node *element, enum element_kind kind) {
    // Found before the loop, because "srun" may stand after the settings it displaces: with
    // "weight" first and "srun" second, "weight" must still be reported.
    int runners = kind == KIND_SERVER && has_runner_elements(element);
    int patterns = 0;
    for (config_node *child = element->first_child; child; child = child->next) {
        // An include left in place was warned about when it could not be read.
        if (strcmp(child->name, INCLUDE_TAG) == 0) continue;
        enum element_kind child_kind = kind_of(kind, child->name, element->name);
        if (child_kind == KIND_UNKNOWN) {
            warn_unknown(config, child);
            continue;
        }
        if (runners && is_default_runner_setting(child->name)) {
            report_warning(config,
                           "%s:%d: '%s' in 'http-server' is not read when there are 'srun' or "
                           "'srun-backup' elements, ignored",
                           child->file, child->line, child->name);
            continue;
        }
        // Unknown children are gone by now and "url-pattern" is the one name known in a mapping,
        // so patterns counts just those. With three of them the test sees 0, 1 and 2: the second
        // and third are reported.
        if (kind == KIND_MAPPING && patterns++ > 0) {
            report_warning(config,
                           "%s:%d: only the first 'url-pattern' of a 'servlet-mapping' is read, ignored",
                           child->file, child->line);
            continue;
        }
        check_children(config, child, child_kind);
    }
}

// A null root is accepted and gives no warning. Wrong names are reported first, missing elements
// after them, so a file whose root element is misspelled "tesilroot" gets two warnings: the
// unknown element and the absent 'tessilroot'.
void check_config_tree(server_config *config, config_node *root) {
    if (!root) return;
    check_children(config, root, KIND_FILE);
    config_node *top = find_child(root->first_child, "tessilroot");
    // There is no element to point at, so this message names the file without a line.
    if (!top)
        report_warning(config, "%s: no 'tessilroot' element, nothing is configured from it", root->file);
    else if (!find_child(top->first_child, "http-server"))
        report_warning(config, "%s:%d: no 'http-server' in 'tessilroot', nothing is configured from it",
                       top->file, top->line);
}

/*
 * config.h: the configuration-file parser and the loaders that turn its tree
 * (and each application's WEB-INF/web.xml) into runners and URL patterns.
 */
#ifndef TESSIL_CONFIG_H
#define TESSIL_CONFIG_H

#include <stdio.h>

#include "core/tessil.h"

/* One element, attribute, or the synthetic root of a parsed file. */
struct config_node {
    config_node *parent; /**< null for the root */
    config_node *next;   /**< next sibling */
    config_node *prev;   /**< previous sibling */
    config_node *first_child;
    config_node *last_child;
    const char *name;  /**< as written; "" for the root */
    const char *value; /**< attribute value, id, or leaf text; may be null */
    const char *file;  /**< the file it was read from, for messages */
    int line;          /**< the line its name stands on */
    int is_attribute;  /**< 1: written as an attribute of its parent */
};

/* Deepest include nesting followed; one more fails the whole parse. */
#define CONFIG_INCLUDE_DEPTH 32

/* Opens an included file for reading, or returns null to skip it. */
typedef FILE *(*config_open_fn)(const char *path);

/* The state of one parse. */
struct config_parser {
    server_config *config;       /**< owner: pool and error text */
    FILE *file;                  /**< opened and closed by the caller */
    const char *file_name;       /**< for messages and relative includes */
    int line;                    /**< current line, from 1 */
    char *buffer;                /**< the one text buffer, pool memory */
    int length;                  /**< characters in buffer */
    int capacity;                /**< size of buffer; 1024, doubled as needed */
    int depth;                   /**< include nesting of this parse: 0 for the named file */
    config_parser *outer;        /**< the parse that includes this file, or null */
    int failed;                  /**< 1: includes ran too deep; every enclosing parse fails */
    config_open_fn open_include; /**< opens included files; null follows none */
    int name_line;               /**< line of the name collected last */
    int after_newline;           /**< 1: the last character read was a newline */
    int ended_in_markup;         /**< 1: the file ended inside a comment, declaration or instruction */
};

/* Root of the file's tree, or null when a syntax error stopped the parse. */
config_node *parse_config_file(FILE *file, server_config *config, const char *file_name);
/* The same, with included files opened through open_include (null: includes
 * stay as plain elements). */
config_node *parse_config_file_with(FILE *file, server_config *config, const char *file_name,
                                    config_open_fn open_include);
/* Parses one file with parser already set up (config, file, file_name,
 * depth, outer, open_include); the root, or null on a syntax error. */
config_node *parse_with_parser(config_parser *parser);
/* Replaces include, the last child of its parent, by the top elements of
 * the file its "href" names; leaves it in place when that cannot be done. */
void process_include(config_parser *parser, config_node *include);

config_node *find_child(config_node *node, const char *name);
const char *child_value(config_node *node, const char *name);
/* A path used as it stands, not joined to a base: "/x", "\x" or a drive
 * letter "C:x". */
int is_absolute_path(const char *path);
/* text as a message shows it: control and non-ASCII bytes escaped, so that
 * a message stays one line; text itself when nothing needs escaping. */
const char *printable_text(server_config *config, const char *text);

void load_config(server_config *config);
/* Warns (report_warning) about each element and attribute of the tree of
 * the configuration file that nothing reads, where it stands. */
void check_config_tree(server_config *config, config_node *root);
/* The TessilConfigFile directive with an absolute path: null, or the error
 * text. */
const char *config_file_directive(server_config *config, const char *path);
/* A notice in the error log naming the file read into config and what it
 * gave; nothing when config has no file. */
void log_configuration(server_config *config);
/* How a dump names a server: the main one or a virtual host, with the
 * place of its section. */
struct server_label {
    int is_virtual;
    const char *name;       /**< its server name, or null */
    int port;               /**< its port, 0 when it sets none */
    const char *defined_in; /**< the file of its section, or null */
    int line;               /**< the line of its section */
    int uses_main;          /**< 1: a virtual host that uses the main server's record */
};
/* The server's runners with their roles and timings, then its URL patterns
 * with their hosts in the order they were read: for -t -D DUMP_TESSIL. */
void dump_configuration(const server_config *config, const server_label *label, FILE *out);
/* The name of the define that asks -t for that dump, and its heading. */
#define DUMP_DEFINE  "DUMP_TESSIL"
#define DUMP_HEADING "Tessil configuration:\n"
/* What -t shows of one server: its warnings in the log (the console then),
 * and with dump its configuration on out. */
void report_configuration_test(server_config *config, const server_label *label, int dump, FILE *out);
/* The same for every server of a host's chain from first: a host's server
 * record names the same fields in both hosts (next, is_virtual,
 * server_hostname, port, defn_name, defn_line_number); config_of gives its
 * record, or null. */
template <typename record, typename config_fn>
void report_configuration_tests(record *first, config_fn config_of, int dump, FILE *out) {
    if (dump) fputs(DUMP_HEADING, out);
    server_config *main_config = config_of(first);
    for (record *server = first; server; server = server->next) {
        server_config *config = config_of(server);
        server_label label = {
            server->is_virtual, server->server_hostname,       (int)server->port,
            server->defn_name,  (int)server->defn_line_number, server != first && config == main_config};
        if (config) report_configuration_test(config, &label, dump, out);
    }
}
void load_sruns(server_config *config, config_node *first);
/* The registration and DNS names of http-server. */
void load_groups(server_config *config, config_node *http_server);
/* A group's settings for its runners (times, checks, weight and the
 * rest, as a runner's): 1, or 0 refused. */
int load_group_settings(server_config *config, config_node *first, srun_entry *settings);
void load_srun(server_config *config, config_node *first, int is_backup, int is_default);
void load_error_pages(server_config *config, config_node *first);
/* The runner's secret and TLS settings into entry->link (left null when it
 * has neither); config->error says what was refused. */
void load_link_security(server_config *config, config_node *first, srun_entry *entry);

void load_hosts(server_config *config, config_node *http_server);
void load_web_apps(server_config *config, config_node *element, const char *host, const char *parent_dir);
void load_web_app(server_config *config, config_node *app, const char *host, const char *url_prefix,
                  const char *dir);
void add_servlet_mappings(server_config *config, config_node *first, const char *host,
                          const char *url_prefix);
const char *resolve_app_dir(server_config *config, config_node *element, const char *parent_dir);

#endif

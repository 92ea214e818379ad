/*
 * config_include.cpp: replacing an "orlex:include" element by the elements
 * of the file it names.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "config.h"

static int is_separator(char c) {
    return c == '/' || c == '\\';
}

/* Writes the path of href, relative to the directory of file_name, into
 * path (TESSIL_PATH_SIZE bytes).  1, or 0 when a name or the result does not
 * fit: the include is then skipped like a file that cannot be opened. */
static int include_path(char *path, const char *file_name, const char *href) {
    if (strlen(file_name) >= TESSIL_PATH_SIZE) return 0;
    int written;
    if (is_absolute_path(href)) {
        written = snprintf(path, TESSIL_PATH_SIZE, "%s", href);
    } else {
        const char *last = nullptr;
        for (const char *at = file_name; *at; at++) {
            if (is_separator(*at)) last = at;
        }
        if (last)
            written = snprintf(path, TESSIL_PATH_SIZE, "%.*s/%s", (int)(last - file_name), file_name, href);
        else
            written = snprintf(path, TESSIL_PATH_SIZE, "./%s", href);
    }
    return written >= 0 && written < TESSIL_PATH_SIZE;
}

/* Puts the children of included (a root) in the place of include. */
static void splice_include(config_node *include, config_node *included) {
    config_node *parent = include->parent;
    config_node *first = included->first_child;
    first->prev = include->prev;
    if (include->prev)
        include->prev->next = first;
    else
        parent->first_child = first;
    parent->last_child = included->last_child;
    for (config_node *node = first; node; node = node->next) node->parent = parent;
}

/* Marks this parse and every enclosing one as failed. */
static void fail_include_chain(config_parser *parser) {
    for (config_parser *at = parser; at; at = at->outer) at->failed = 1;
}

void process_include(config_parser *parser, config_node *include) {
    char path[TESSIL_PATH_SIZE];
    const char *href = child_value(include->first_child, "href");
    if (!href || !href[0] || !parser->open_include) return;
    if (!include_path(path, parser->file_name, href)) return;
    if (parser->depth >= CONFIG_INCLUDE_DEPTH) {
        /* A file that includes itself would otherwise nest without end. */
        report_error(parser->config, "%s:%d: includes nested deeper than %d", include->file, include->line,
                     CONFIG_INCLUDE_DEPTH);
        fail_include_chain(parser);
        return;
    }
    FILE *file = parser->open_include(path);
    if (!file) {
        // Whatever the file held is missing from the configuration.
        char reason[128];
        report_warning(parser->config, "%s:%d: cannot open included file `%s': %s", include->file, include->line,
                       path, error_text(errno, reason, sizeof reason));
        return;
    }
    config_parser nested;
    memset(&nested, 0, sizeof(nested));
    nested.config = parser->config;
    nested.file = file;
    nested.file_name = pool_strdup(parser->config, path);
    nested.depth = parser->depth + 1;
    nested.outer = parser;
    nested.open_include = parser->open_include;
    config_node *included = parse_with_parser(&nested);
    fclose(file);
    if (included && included->first_child) splice_include(include, included);
}

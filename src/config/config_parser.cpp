/*
 * config_parser.cpp: the lenient reader of the XML-like configuration syntax
 * into a tree of config_node records.
 */
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "config.h"

#define INCLUDE_TAG    "orlex:include"
#define FIRST_CAPACITY 1024

/* One byte from the stream, or EOF; counts every newline read. */
static int read_char(config_parser *parser) {
    int c = getc(parser->file);
    if (c == '\n') parser->line++;
    return c;
}

/* Pushes back one non-space character; the end of the file stays where it is. */
static void unread_char(config_parser *parser, int c) {
    if (c != EOF) ungetc(c, parser->file);
}

static int is_tag_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* A carriage return or vertical tab between tags is text. */
static int is_text_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f';
}

/* Ends a name in a tag: the end of the file, white space, '/' or '>'. */
static int ends_name(int c) {
    return c == EOF || is_tag_space(c) || c == '/' || c == '>';
}

/* 1, or 0 when the buffer cannot grow any more (the parse then fails). */
static int append_char(config_parser *parser, int c) {
    if (parser->length + 2 >= parser->capacity) {
        if (parser->capacity > INT_MAX / 2) {
            report_error(parser->config, "%s:%d: text too long\n", parser->file_name, parser->line);
            return 0;
        }
        char *grown = (char *)pool_alloc(parser->config, (size_t)parser->capacity * 2);
        memcpy(grown, parser->buffer, (size_t)parser->length);
        pool_free(parser->config, parser->buffer);
        parser->buffer = grown;
        parser->capacity *= 2;
    }
    parser->buffer[parser->length++] = (char)c;
    return 1;
}

/* A pool copy of the buffer's text. */
static char *buffer_text(config_parser *parser) {
    parser->buffer[parser->length] = '\0';
    return pool_strdup(parser->config, parser->buffer);
}

static config_node *add_child(config_parser *parser, config_node *parent, const char *name) {
    config_node *node = (config_node *)pool_alloc(parser->config, sizeof(config_node));
    memset(node, 0, sizeof(*node));
    node->name = name;
    node->parent = parent;
    if (parent) {
        node->prev = parent->last_child;
        if (parent->last_child)
            parent->last_child->next = node;
        else
            parent->first_child = node;
        parent->last_child = node;
    }
    return node;
}

/* The first character after white space. */
static int skip_tag_space(config_parser *parser, int c) {
    while (is_tag_space(c)) c = read_char(parser);
    return c;
}

/* Collects a name from c on into the emptied buffer; returns the character
 * that stopped it, or -2 when the buffer could not grow. */
static int collect_name(config_parser *parser, int c, int stop_at_equals) {
    parser->length = 0;
    while (!ends_name(c) && !(stop_at_equals && c == '=')) {
        if (!append_char(parser, c)) return -2;
        c = read_char(parser);
    }
    return c;
}

/* Reads a quoted value after its opening quote into the buffer; 1, or 0 with
 * the message reported. */
static int read_quoted(config_parser *parser, int quote) {
    parser->length = 0;
    for (;;) {
        int c = read_char(parser);
        if (c == quote) return 1;
        if (c == EOF) {
            report_error(parser->config, "%s:%d: expected '%c' at '%c'\n", parser->file_name, parser->line,
                         quote, c);
            return 0;
        }
        if (!append_char(parser, c)) return 0;
    }
}

/* Reads an unquoted value starting with c; the stopping character, or -2
 * with the message reported. */
static int read_unquoted(config_parser *parser, int c) {
    c = collect_name(parser, c, 0);
    if (c == -2) return -2;
    if (c == EOF) {
        report_error(parser->config, "%s:%d: unexpected end of file\n", parser->file_name, parser->line);
        return -2;
    }
    return c;
}

/* Reads one attribute of element.  1: another may follow; 0: the list
 * ends (the next character is pushed back); -1: the start tag fails. */
static int read_attribute(config_parser *parser, config_node *element) {
    int c = collect_name(parser, skip_tag_space(parser, read_char(parser)), 1);
    if (c == -2) return -1;
    if (parser->length == 0) {
        unread_char(parser, c);
        return 0;
    }
    char *name = buffer_text(parser);
    config_node *target = strcmp(name, "id") == 0 ? element : add_child(parser, element, name);
    c = skip_tag_space(parser, c);
    if (c != '=') {
        unread_char(parser, c);
        return 0;
    }
    c = skip_tag_space(parser, read_char(parser));
    if (c == EOF || c == '/' || c == '>') {
        report_error(parser->config, "%s:%d: expected attribute at '%c'\n", parser->file_name, parser->line,
                     c);
        return -1;
    }
    int more = 1;
    if (c == '"' || c == '\'') {
        if (!read_quoted(parser, c)) return -1;
    } else {
        c = read_unquoted(parser, c);
        if (c == -2) return -1;
        if (!is_tag_space(c)) {
            unread_char(parser, c);
            more = 0;
        }
    }
    target->value = buffer_text(parser);
    return more;
}

/* Reads a start tag whose first character after '<' is c.  1 with the new
 * element added (and made current when it is open), or 0 with the message
 * reported. */
static int read_start_tag(config_parser *parser, config_node **current, int c) {
    c = collect_name(parser, c, 0);
    if (c == -2) return 0;
    if (parser->length == 0) {
        report_error(parser->config, "%s:%d: unexpected char at '%c'\n", parser->file_name, parser->line, c);
        return 0;
    }
    config_node *element = add_child(parser, *current, buffer_text(parser));
    if (!is_tag_space(c)) unread_char(parser, c);
    int more;
    while ((more = read_attribute(parser, element)) == 1) {}
    if (more < 0) return 0;
    /* A name left in the buffer (an "id" without value) must not become
     * the start of the element's text. */
    parser->length = 0;
    c = skip_tag_space(parser, read_char(parser));
    if (c == '>') {
        *current = element;
        return 1;
    }
    if (c == '/') {
        c = read_char(parser);
        if (c == '>') return 1;
        report_error(parser->config, "%s:%d: expected '>' at '%c'\n", parser->file_name, parser->line, c);
        return 0;
    }
    report_error(parser->config, "%s:%d: expected '/' at '%c'\n", parser->file_name, parser->line, c);
    return 0;
}

/* Reads an end tag after "</" and closes the open element, whatever its
 * name.  1, or 0 with the message reported. */
static int read_end_tag(config_parser *parser, config_node **current) {
    int c = collect_name(parser, read_char(parser), 0);
    if (c == -2) return 0;
    if (parser->length == 0) {
        report_error(parser->config, "%s:%d: expected end tag at '%c'\n", parser->file_name, parser->line, c);
        return 0;
    }
    c = skip_tag_space(parser, c);
    if (c != '>') {
        report_error(parser->config, "%s:%d: expected '>' at '%c'\n", parser->file_name, parser->line, c);
        return 0;
    }
    if (!(*current)->parent) {
        /* Nothing is open: the root cannot be closed. */
        parser->buffer[parser->length] = '\0';
        report_error(parser->config, "%s:%d: unexpected end tag '%s'\n", parser->file_name, parser->line,
                     parser->buffer);
        return 0;
    }
    *current = (*current)->parent;
    return 1;
}

/* Skips to "--" and '>' (more dashes allowed); reports the end of the file. */
static void skip_comment(config_parser *parser) {
    int dashes = 0;
    for (;;) {
        int c = read_char(parser);
        if (c == EOF) {
            report_error(parser->config, "%s:%d: expected comment end at end of file\n", parser->file_name,
                         parser->line);
            return;
        }
        if (c == '>' && dashes >= 2) return;
        dashes = c == '-' ? dashes + 1 : 0;
    }
}

/* Skips to a '>' outside quotes; reports the end of the file. */
static void skip_doctype(config_parser *parser) {
    int quote = 0;
    for (;;) {
        int c = read_char(parser);
        if (c == EOF) {
            report_error(parser->config, "%s:%d: expected doctype end at end of file\n", parser->file_name,
                         parser->line);
            return;
        }
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return;
        }
    }
}

/* Skips to "?" and '>' (more question marks allowed); reports the end of the file. */
static void skip_processing_instruction(config_parser *parser) {
    int marks = 0;
    for (;;) {
        int c = read_char(parser);
        if (c == EOF) {
            report_error(parser->config, "%s:%d: expected pi end at end of file\n", parser->file_name,
                         parser->line);
            return;
        }
        if (c == '>' && marks >= 1) return;
        marks = c == '?' ? marks + 1 : 0;
    }
}

/* After "<!": a declaration or a comment, each skipped; a bad comment
 * start is reported once for each of its two characters. */
static void skip_markup(config_parser *parser) {
    int c = read_char(parser);
    if (c == 'D') {
        skip_doctype(parser);
        return;
    }
    if (c != '-')
        report_error(parser->config, "%s:%d: expected comment start at '%c'\n", parser->file_name,
                     parser->line, c);
    c = read_char(parser);
    if (c != '-')
        report_error(parser->config, "%s:%d: expected comment start at '%c'\n", parser->file_name,
                     parser->line, c);
    skip_comment(parser);
}

/* Handles what follows a '<'.  1 to go on, 0 when the parse fails. */
static int read_markup(config_parser *parser, config_node **current) {
    int c = read_char(parser);
    int ok;
    if (c == '!') {
        skip_markup(parser);
        return 1;
    }
    if (c == '?') {
        skip_processing_instruction(parser);
        return 1;
    }
    if (c == '/')
        ok = read_end_tag(parser, current);
    else
        ok = read_start_tag(parser, current, c);
    if (!ok) return 0;
    config_node *last = (*current)->last_child;
    if (last && strcmp(last->name, INCLUDE_TAG) == 0) {
        process_include(parser, last);
        if (parser->failed) return 0;
    }
    return 1;
}

config_node *parse_with_parser(config_parser *parser) {
    parser->line = 1;
    parser->capacity = FIRST_CAPACITY;
    parser->length = 0;
    parser->buffer = (char *)pool_alloc(parser->config, FIRST_CAPACITY);
    config_node *root = add_child(parser, nullptr, "");
    config_node *current = root;
    int text_seen = 0;
    for (;;) {
        int c = read_char(parser);
        if (c == EOF) return root;
        if (c != '<') {
            if (!is_text_space(c)) text_seen = 1;
            if (!append_char(parser, c)) return nullptr;
            continue;
        }
        if (!text_seen)
            parser->length = 0;
        else if (!current->value && !current->first_child)
            current->value = buffer_text(parser);
        if (!read_markup(parser, &current)) return nullptr;
    }
}

config_node *parse_config_file_with(FILE *file, server_config *config, const char *file_name,
                                    config_open_fn open_include) {
    config_parser parser;
    memset(&parser, 0, sizeof(parser));
    parser.config = config;
    parser.file = file;
    parser.file_name = file_name;
    parser.open_include = open_include;
    return parse_with_parser(&parser);
}

/* Included files are opened as plain text files. */
static FILE *open_for_reading(const char *path) {
    return fopen(path, "r");
}

config_node *parse_config_file(FILE *file, server_config *config, const char *file_name) {
    return parse_config_file_with(file, config, file_name, open_for_reading);
}

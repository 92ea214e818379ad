/*
 * config_parser.cpp: the reader of the XML-like configuration syntax into a
 * tree of config_node records.  Lenient about what it skips (comments,
 * declarations, references), strict about structure: every element closed
 * by its own end tag, every quote closed, so a mistake is refused where it
 * stands rather than read as something else.
 */
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "config.h"

#define INCLUDE_TAG    "orlex:include"
#define FIRST_CAPACITY 1024

/* One byte from the stream, or EOF; counts every newline read. */
static int read_char(config_parser *parser) {
    int c = getc(parser->file);
    if (c == EOF) return c;
    if (c == '\n') parser->line++;
    parser->after_newline = c == '\n';
    return c;
}

/* The line c stands on, c being the character just read: a newline belongs
 * to the line it ends, and the end of the file to the last line written. */
static int line_of(const config_parser *parser, int c) {
    return c == '\n' || (c == EOF && parser->after_newline) ? parser->line - 1 : parser->line;
}

/* The character in hand as a message shows it: quoted, with control and
 * other non-printable bytes escaped, so that a message stays one line. */
static const char *shown(config_parser *parser, int c) {
    if (c == EOF) return "end of file";
    if (c == 0) return "'\\x00'";
    char one[2] = {(char)c, '\0'};
    return mem_printf(parser->config->pool, "'%s'", printable_text(parser->config, one));
}

/* Reports "file:line: " and the formatted text. */
__attribute__((format(printf, 3, 4))) static void syntax_error(config_parser *parser, int line,
                                                               const char *format, ...) {
    char text[TESSIL_WORK_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    report_error(parser->config, "%s:%d: %s", parser->file_name, line, text);
}

/* Reports text followed by " at " and the character c, on c's line. */
static void error_at(config_parser *parser, const char *text, int c) {
    syntax_error(parser, line_of(parser, c), "%s at %s", text, shown(parser, c));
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
            syntax_error(parser, parser->line, "text too long");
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
    node->file = parser->file_name;
    node->line = parser->name_line;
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
    parser->name_line = line_of(parser, c);
    while (!ends_name(c) && !(stop_at_equals && c == '=')) {
        if (!append_char(parser, c)) return -2;
        c = read_char(parser);
    }
    return c;
}

/* The first character of the buffer's name that no name may hold (a
 * quote, '<', '=' in an element name), or 0.  Such a name is what a quote
 * left open earlier makes of the text after the next quote. */
static int stray_name_char(const config_parser *parser, int is_element) {
    for (int i = 0; i < parser->length; i++) {
        char c = parser->buffer[i];
        if (c == '"' || c == '\'' || c == '<' || (is_element && c == '=')) return (unsigned char)c;
    }
    return 0;
}

/* Reports the stray character of the name just collected; 1 when there was one. */
static int refuse_stray_name_char(config_parser *parser, int is_element) {
    int stray = stray_name_char(parser, is_element);
    if (!stray) return 0;
    syntax_error(parser, parser->name_line, "unexpected char at %s", shown(parser, stray));
    return 1;
}

/* Reads a quoted value after its opening quote into the buffer; 1, or 0 with
 * the message reported.  A '<' cannot stand in a value: met before the
 * closing quote, it shows a quote left open, which would otherwise swallow
 * the tags that follow.  Either report names the line of the opening quote,
 * where the mistake is. */
static int read_quoted(config_parser *parser, int quote) {
    int opened = parser->line;
    parser->length = 0;
    for (;;) {
        int c = read_char(parser);
        if (c == quote) return 1;
        if (c == EOF || c == '<') {
            syntax_error(parser, opened, "expected '%c' at %s", quote, shown(parser, c));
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
        syntax_error(parser, line_of(parser, c), "unexpected end of file");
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
    if (refuse_stray_name_char(parser, 0)) return -1;
    char *name = buffer_text(parser);
    config_node *target = element;
    if (strcmp(name, "id") != 0) {
        target = add_child(parser, element, name);
        target->is_attribute = 1;
    }
    c = skip_tag_space(parser, c);
    if (c != '=') {
        unread_char(parser, c);
        return 0;
    }
    c = skip_tag_space(parser, read_char(parser));
    if (c == EOF || c == '/' || c == '>') {
        error_at(parser, "expected attribute", c);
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
        error_at(parser, "unexpected char", c);
        return 0;
    }
    if (refuse_stray_name_char(parser, 1)) return 0;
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
        error_at(parser, "expected '>'", c);
        return 0;
    }
    error_at(parser, "expected '/'", c);
    return 0;
}

/* Reads an end tag after "</" and closes the open element, whatever its
 * name.  1, or 0 with the message reported. */
static int read_end_tag(config_parser *parser, config_node **current) {
    int c = collect_name(parser, read_char(parser), 0);
    if (c == -2) return 0;
    if (parser->length == 0) {
        error_at(parser, "expected end tag", c);
        return 0;
    }
    c = skip_tag_space(parser, c);
    if (c != '>') {
        error_at(parser, "expected '>'", c);
        return 0;
    }
    parser->buffer[parser->length] = '\0';
    const config_node *open = *current;
    if (!open->parent) {
        /* Nothing is open: the root cannot be closed. */
        syntax_error(parser, parser->name_line, "unexpected end tag '%s'", parser->buffer);
        return 0;
    }
    if (strcmp(parser->buffer, open->name) != 0) {
        syntax_error(parser, parser->name_line, "unexpected end tag '%s': '%s' of line %d is open",
                     parser->buffer, open->name, open->line);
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
            syntax_error(parser, line_of(parser, c), "expected comment end at end of file");
            parser->ended_in_markup = 1;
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
            syntax_error(parser, line_of(parser, c), "expected doctype end at end of file");
            parser->ended_in_markup = 1;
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
            syntax_error(parser, line_of(parser, c), "expected pi end at end of file");
            parser->ended_in_markup = 1;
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
        error_at(parser, "expected comment start", c);
    c = read_char(parser);
    if (c != '-')
        error_at(parser, "expected comment start", c);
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

/* The tree at the end of the file, or null when an element is still open:
 * a file cut short, or an end tag left out.  The report names the line of
 * the innermost open element.  (A file that ends inside a comment or
 * declaration has been reported already.) */
static config_node *end_of_file(config_parser *parser, config_node *root, const config_node *current) {
    if (current == root || parser->ended_in_markup) return root;
    syntax_error(parser, current->line, "element '%s' is not closed at end of file", current->name);
    return nullptr;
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
        if (c == EOF) return end_of_file(parser, root, current);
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

/*
 * config_tree.cpp: reading a parsed configuration tree, and the path test
 * its includes and application directories share.
 */
#include <stdio.h>
#include <string.h>

#include "config.h"

// Finds the first node with a given name along a sibling list, starting at the node passed in, so
// callers give a first child, or a match's next to continue; path and message-text helpers stand
// beside it.
config_node *find_child(config_node *node, const char *name) {
    for (; node; node = node->next) {
        if (strcmp(node->name, name) == 0) return node;
    }
    return nullptr;
}

const char *child_value(config_node *node, const char *name) {
    config_node *found = find_child(node, name);
    return found ? found->value : nullptr;
}

int is_absolute_path(const char *path) {
    char first = path[0];
    int letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
    // An empty path is relative, and path[1] is read only after a letter; "c:conf" counts as
    // absolute even without a slash.
    return first == '/' || first == '\\' || (letter && path[1] == ':');
}

const char *printable_text(server_config *config, const char *text) {
    if (!text) return "";
    size_t plain = 0;
    while (text[plain] && (unsigned char)text[plain] >= 0x20 && (unsigned char)text[plain] < 0x7f) plain++;
    // Text with nothing to escape is returned as the caller's own pointer, not a copy.
    if (!text[plain]) return text;
    // Each byte takes at most four characters: \xHH.
    char *out = (char *)pool_alloc(config, strlen(text) * 4 + 1);
    char *at = out;
    // Read as unsigned, byte 0xE9 gives \xe9; a negative char would print more digits than the
    // buffer allows for.
    for (const unsigned char *c = (const unsigned char *)text; *c; c++) {
        if (*c == '\n')
            at += sprintf(at, "\\n");
        else if (*c == '\t')
            at += sprintf(at, "\\t");
        else if (*c == '\r')
            at += sprintf(at, "\\r");
        else if (*c < 0x20 || *c >= 0x7f)
            at += sprintf(at, "\\x%02x", *c);
        else
            *at++ = (char)*c;
    }
    *at = '\0';
    return out;
}

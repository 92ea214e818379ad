/*
 * config_tree.cpp: reading a parsed configuration tree, and the path test
 * its includes and application directories share.
 */
#include <string.h>

#include "config.h"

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
    return first == '/' || first == '\\' || (letter && path[1] == ':');
}

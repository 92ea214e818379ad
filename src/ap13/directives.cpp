/*
 * directives.cpp: the module's directive table as this API's command
 * table, all at server scope.  Each entry carries its directive; the
 * functions below hand the arguments over in the form its kind gives.
 */
#include "ap13/ap13.h"

static const char *run(cmd_parms *cmd, const directive_args &args) {
    const module_directive *directive = static_cast<const module_directive *>(cmd->info);
    directive_args named = args;
    named.name = directive->name; // the name stands in the module's table alone
    return directive->set(get_server_config(cmd->server), &named);
}

/* A relative path is taken from the server root. */
static const char *take_path(cmd_parms *cmd, void *, const char *path) {
    return run(cmd, {ap_server_root_relative(cmd->pool, path), nullptr, 0});
}

static const char *take_word(cmd_parms *cmd, void *, const char *word) {
    return run(cmd, {word, nullptr, 0});
}

static const char *take_words(cmd_parms *cmd, void *, const char *first, const char *second) {
    return run(cmd, {first, second, 0});
}

static const char *take_flag(cmd_parms *cmd, void *, int flag) {
    return run(cmd, {nullptr, nullptr, flag});
}

/* The host calls each function with the arguments its kind promises; the
 * table holds them under the one untyped pointer type. */
template <typename Handler>
static cmd_func untyped(Handler handler) {
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(handler));
}

static command_rec command_of(const module_directive &directive) {
    command_rec command = {.name = directive.name,
                           .func = untyped(take_word),
                           .cmd_data = const_cast<module_directive *>(&directive),
                           .req_override = RSRC_CONF,
                           .args_how = TAKE1,
                           .errmsg = directive.help};
    switch (directive.kind) {
    case DIRECTIVE_PATH: command.func = untyped(take_path); break;
    case DIRECTIVE_TAKE1: break;
    case DIRECTIVE_TAKE12:
        command.func = untyped(take_words);
        command.args_how = TAKE12;
        break;
    case DIRECTIVE_FLAG:
        command.func = untyped(take_flag);
        command.args_how = FLAG;
        break;
    case DIRECTIVE_ITERATE: command.args_how = ITERATE; break;
    }
    return command;
}

/* Filled when the module is loaded, before the host reads the record; the
 * last entry stays empty and ends the table. */
command_rec tessil_commands[MODULE_DIRECTIVE_COUNT + 1];

[[maybe_unused]] static const bool commands_made = [] {
    for (int i = 0; i < MODULE_DIRECTIVE_COUNT; i++) tessil_commands[i] = command_of(module_directives[i]);
    return true;
}();

/*
 * mod_tessil.cpp: the module record, the one symbol the module exports, and
 * its two start-up hooks.
 */
#include "module/tessil.h"

#include "backend/backend.h"
#include "forward/forward.h"
#include "status/status.h"
#include "urlmap/urlmap.h"

const handler_rec tessil_handlers[] = {
    {TESSIL_STATUS_HANDLER, status_handler},
    {TESSIL_REQUEST_HANDLER, forward_handler},
    {nullptr, nullptr},
};

MODULE_VAR_EXPORT module tessil_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,
    "mod_tessil",
    nullptr,
    nullptr,
    MODULE_MAGIC_COOKIE,
    module_init,
    nullptr, /* no per-directory configuration */
    nullptr,
    create_server_config,
    nullptr, /* virtual hosts never inherit the main server's runners */
    tessil_commands,
    tessil_handlers,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    select_handler,
    nullptr,
    nullptr,
    nullptr,
    srun_child_init,
    srun_child_exit,
    nullptr,
};

void module_init(server_rec *, pool *)
{
    ap_add_version_component(TESSIL_VERSION_TOKEN);
}

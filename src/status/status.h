/* status.h: the "/tessil-status" page. */
#ifndef TESSIL_STATUS_H
#define TESSIL_STATUS_H

#include "core/tessil.h"

int status_handler(request_view *r);
void print_srun_table(server_config *config, request_view *r);

#endif

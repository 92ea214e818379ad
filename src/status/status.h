/* status.h: the "/tessil-status" page. */
#ifndef TESSIL_STATUS_H
#define TESSIL_STATUS_H

#include "../module/tessil.h"

int status_handler(request_rec *r);
void print_srun_table(server_config *config, request_rec *r);

#endif

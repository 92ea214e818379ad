/*
 * health.h: the active checks of the runners, in each serving process's
 * background job.  A check is claimed in the shared segment, so the server
 * checks a runner once an interval however many processes it runs; its
 * verdict is the runner state's owner's to apply.
 */
#ifndef TESSIL_HEALTH_H
#define TESSIL_HEALTH_H

#include "backend/backend.h"

/* One check of entry, bounded by its check_timeout: a connect, and with a
 * check URI a GET over srun to the end of its answer.  Its check_outcome. */
int check_runner(server_config *config, srun_entry *entry);
/* 1 when some runner of config has checks. */
int config_has_checks(const server_config *config);
/* Child init: the records whose runners this process checks; child exit:
 * none.  checks_watched: how many. */
void watch_checks(server_config *config);
int checks_watched(void);
void forget_checks(void);
/* The background job: every watched runner whose check is due and that
 * this process claims is checked; the pause to the next due check. */
long run_checks(void *unused);

#endif

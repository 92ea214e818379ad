/*
 * state.cpp: what a runner is set to and how it stands, as every process
 * of the server sees it: drain and disable, slow start, and the one word
 * the status page gives it.
 */
#include <math.h>
#include <string.h>
#include <time.h>

#include "backend/backend.h"

// Derives a runner's condition on each call from its admin setting, its health and its slow-start
// time. set_runner_admin swaps the admin state and, when a runner leaves disabled, stamps the
// start time that slow_start_share turns into a share.
const char *const runner_admin_names[ADMIN_STATES] = {"enabled", "draining", "disabled"};
const char *const runner_condition_names[CONDITIONS] = {"up", "down", "draining", "disabled", "starting"};

int64_t unix_now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now); // the vDSO
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int runner_admin_named(const char *name) {
    for (int i = 0; name && i < ADMIN_STATES; i++)
        if (strcmp(name, runner_admin_names[i]) == 0) return i;
    return -1;
}

// A start time of 0 means no ramp. With slow_start 30, 7500 ms after the stamp gives 7500 / 30000
// = 0.25; a clock set back gives 0.0, not a negative share.
double slow_start_share(const srun_entry *entry, int64_t now_ms) {
    int64_t since = state_load(&srun_state(entry)->slow_start_ms);
    if (since == 0 || entry->slow_start <= 0) return 1.0;
    int64_t window = (int64_t)entry->slow_start * 1000;
    int64_t elapsed = now_ms - since;
    if (elapsed >= window) return 1.0;
    return elapsed <= 0 ? 0.0 : (double)elapsed / (double)window;
}

void begin_slow_start(srun_entry *entry) {
    if (entry->slow_start > 0) state_store(&srun_state(entry)->slow_start_ms, unix_now_ms());
}

// The admin setting wins over health: a draining runner that is also down reports draining.
int runner_condition(const srun_entry *entry, int64_t now_ms) {
    int admin = srun_admin(entry);
    if (admin == ADMIN_DISABLED) return CONDITION_DISABLED;
    if (admin == ADMIN_DRAINING) return CONDITION_DRAINING;
    if (srun_checked_down(entry) || srun_left_for_dead(entry, (uint32_t)(now_ms / 1000))) return CONDITION_DOWN;
    if (slow_start_share(entry, now_ms) < 1.0) return CONDITION_STARTING;
    return CONDITION_UP;
}

void set_runner_admin(server_config *config, srun_entry *entry, int admin, const char *by) {
    if (admin < 0 || admin >= ADMIN_STATES) return;
    // The exchange returns the old value atomically, so of several processes setting the same
    // state only one goes on to log it.
    int was = __atomic_exchange_n(&srun_state(entry)->admin, admin, __ATOMIC_RELAXED);
    if (was == admin) return;
    if (was == ADMIN_DISABLED) begin_slow_start(entry);
    log_runner(config, entry, LOG_LEVEL_NOTICE, "%s by %s (was %s)", runner_admin_names[admin], by,
               runner_admin_names[was >= 0 && was < ADMIN_STATES ? was : 0]);
}

// A child's background job: a module's periodic work (active checks of its
// runners) on a fiber of its own, which parks in the same epoll set as the
// requests and so never holds one up.  The scheduler starts it once the
// child's loop runs, and ends it when the child begins to stop, before the
// child_exit hooks: after them there is no scheduler left to run it.
#include "host.h"

namespace {

struct background_state {
    long (*job)(void *); /**< null: no job asked for */
    void *arg;
    host_fiber *fiber; /**< running it; null before launch and once ended */
    int stopping;      /**< flag: the child stops; the job ends at its next step */
};

background_state background;

void background_main(void *) {
    while (!background.stopping) {
        long pause = background.job(background.arg);
        if (background.stopping) break;
        host_sleep(pause > 0 ? pause : 1);
    }
}

} // namespace

int background_launch(void) {
    if (!background.job || background.fiber || background.stopping) return 0;
    host_fiber *f = fiber_take();
    if (!f) {
        ap_log_error(APLOG_MARK, APLOG_ERR, g_host.main_server,
                     "cannot map a fiber stack: the background job does not run");
        background.job = nullptr;
        return 0;
    }
    background.fiber = f;
    if (fiber_run(f, background_main, nullptr)) background_ended(f); // it ended at once
    return background.fiber != nullptr;
}

void background_halt(void) {
    background.stopping = 1;
    host_fiber *f = background.fiber;
    // Its pause or wait ends now, as at a deadline: a check may be allowed
    // far longer than a stop may take.
    if (f && fiber_wait_state(f)->waiting) sched_time_out(f);
}

int background_ended(host_fiber *f) {
    if (!f || f != background.fiber) return 0;
    fiber_release(f);
    background.fiber = nullptr;
    return 1;
}

int background_running(void) {
    return background.fiber != nullptr;
}

extern "C" int ap_start_background(long (*job)(void *), void *arg) {
    if (!job || background.job) return -1;
    background.job = job;
    background.arg = arg;
    background.fiber = nullptr;
    background.stopping = 0;
    return 0;
}

// The host has ended the job by now (background_halt and the loop's wait
// for the fiber); what is left is to forget it for the next child.
extern "C" void ap_stop_background(void) {
    background.stopping = 1;
    if (!background.fiber) background.job = nullptr;
}

extern "C" int ap_background_stopping(void) {
    return background.stopping;
}

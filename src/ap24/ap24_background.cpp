/*
 * ap24_background.cpp: the background job on a thread the module starts in
 * each child, not on mod_watchdog: the pause between runs is a condition
 * variable of ours, so a child that stops ends it at once and joins the
 * thread within one bounded run, whatever MPM runs (and with or without
 * mod_watchdog loaded), and the core sees the same contract as on fibers.
 * A wait of the job (a check) ends at once too, at an event of its own.
 */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "ap24/ap24.h"

#include "apr_thread_cond.h"
#include "apr_thread_mutex.h"
#include "apr_thread_proc.h"
#include "http_log.h"

APLOG_USE_MODULE(tessil);

namespace {

struct background_thread {
    apr_pool_t *pool; /**< its own: the thread, the lock and the condition */
    apr_thread_t *thread;
    apr_thread_mutex_t *lock;
    apr_thread_cond_t *wake_up; /**< ends the pause between runs */
    background_job job;
    void *arg;
    int stopping; /**< under lock; read without it through background_stopping */
    int wake;     /**< eventfd, readable once the child stops */
    pthread_t id; /**< the thread's, valid while running is 1 */
    int running;
};

background_thread background; // one a child; child init and exit run on its main thread

void *APR_THREAD_FUNC background_main(apr_thread_t *thread, void *) {
    background.id = pthread_self();
    __atomic_store_n(&background.running, 1, __ATOMIC_RELEASE);
    for (;;) {
        if (background_stopping()) break;
        long pause = background.job(background.arg);
        apr_thread_mutex_lock(background.lock);
        if (!background.stopping)
            apr_thread_cond_timedwait(background.wake_up, background.lock,
                                      (apr_interval_time_t)(pause > 0 ? pause : 1) * 1000);
        apr_thread_mutex_unlock(background.lock);
    }
    apr_thread_exit(thread, APR_SUCCESS);
    return nullptr;
}

/* The MPM's signals are for its own threads: the job's thread is made
 * with every signal blocked, and so never takes one. */
apr_status_t start_thread(void) {
    sigset_t all, was;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &was);
    apr_status_t status =
        apr_thread_create(&background.thread, nullptr, background_main, nullptr, background.pool);
    pthread_sigmask(SIG_SETMASK, &was, nullptr);
    return status;
}

} // namespace

int background_wake_fd(void) {
    if (!__atomic_load_n(&background.running, __ATOMIC_ACQUIRE)) return -1;
    return pthread_equal(pthread_self(), background.id) ? background.wake : -1;
}

int background_start(background_job job, void *arg) {
    if (background.pool) return -1;
    background.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    apr_status_t status = background.wake < 0 ? APR_FROM_OS_ERROR(errno) : APR_SUCCESS;
    if (status == APR_SUCCESS) status = apr_pool_create(&background.pool, nullptr);
    if (status == APR_SUCCESS)
        status = apr_thread_mutex_create(&background.lock, APR_THREAD_MUTEX_DEFAULT, background.pool);
    if (status == APR_SUCCESS) status = apr_thread_cond_create(&background.wake_up, background.pool);
    if (status == APR_SUCCESS) {
        background.job = job;
        background.arg = arg;
        __atomic_store_n(&background.stopping, 0, __ATOMIC_RELAXED);
        status = start_thread();
    }
    if (status == APR_SUCCESS) return 0;
    ap_log_error(APLOG_MARK, APLOG_ERR, status, nullptr,
                 "cannot start the background thread: active runner checks are off");
    if (background.pool) apr_pool_destroy(background.pool);
    if (background.wake >= 0) close(background.wake);
    background = {};
    return -1;
}

void background_stop(void) {
    if (!background.thread) return;
    apr_thread_mutex_lock(background.lock);
    __atomic_store_n(&background.stopping, 1, __ATOMIC_RELAXED);
    apr_thread_cond_signal(background.wake_up);
    apr_thread_mutex_unlock(background.lock);
    uint64_t one = 1;
    (void)!write(background.wake, &one, sizeof one);
    apr_status_t result;
    apr_thread_join(&result, background.thread);
    __atomic_store_n(&background.running, 0, __ATOMIC_RELEASE);
    apr_pool_destroy(background.pool);
    close(background.wake);
    background = {};
}

int background_stopping(void) {
    return __atomic_load_n(&background.stopping, __ATOMIC_RELAXED);
}

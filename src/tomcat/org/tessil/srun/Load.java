package org.tessil.srun;

import java.util.concurrent.Executor;
import java.util.concurrent.atomic.AtomicLong;

import org.apache.catalina.connector.CoyoteAdapter;
import org.apache.coyote.Request;
import org.apache.tomcat.util.threads.ResizableExecutor;
import org.apache.tomcat.util.threads.ThreadPoolExecutor;

/**
 * The load a connector reports to the web server with each answer, per
 * mille: the busy threads of its executor against their maximum, what the
 * operator adds (the connector's {@code addedLoad}) and what the
 * application adds for one answer (the request attribute
 * {@value #ATTRIBUTE}). 1000 is full: the web server then sends it no
 * request without a session.
 */
final class Load {

    /** A request attribute the application sets, per mille, added to this answer's report. */
    static final String ATTRIBUTE = "org.tessil.srun.load";
    /** Counting busy threads takes the executor's lock: done at most this often. */
    private static final long SAMPLE_NANOS = 50_000_000L;

    private final AtomicLong sampledAt = new AtomicLong(System.nanoTime() - SAMPLE_NANOS);
    private volatile int threads;

    /** The executor's busy threads per mille of its maximum, sampled now and then. */
    int threads(Executor executor) {
        long now = System.nanoTime();
        long at = sampledAt.get();
        if (now - at >= SAMPLE_NANOS && sampledAt.compareAndSet(at, now)) {
            threads = perMille(executor);
        }
        return threads;
    }

    private static int perMille(Executor executor) {
        long busy;
        long most;
        if (executor instanceof ThreadPoolExecutor pool) {
            busy = pool.getActiveCount();
            most = pool.getMaximumPoolSize();
        } else if (executor instanceof java.util.concurrent.ThreadPoolExecutor pool) {
            busy = pool.getActiveCount();
            most = pool.getMaximumPoolSize();
        } else if (executor instanceof ResizableExecutor pool) {
            busy = pool.getActiveCount();
            most = pool.getMaxThreads();
        } else {
            return 0; // an executor that says nothing of its threads
        }
        return most > 0 ? (int) Math.min(1000, busy * 1000 / most) : 0;
    }

    /** What the application set for this answer, per mille; 0 when nothing or no number. */
    static int fromApplication(Request request) {
        Object note = request.getNote(CoyoteAdapter.ADAPTER_NOTES);
        if (!(note instanceof org.apache.catalina.connector.Request servletRequest)) {
            return 0;
        }
        Object value = servletRequest.getAttribute(ATTRIBUTE);
        try {
            long added = value instanceof Number number ? number.longValue()
                    : value instanceof String text ? Long.parseLong(text.trim()) : 0;
            return (int) Math.max(0, Math.min(1000, added));
        } catch (NumberFormatException e) {
            return 0;
        }
    }

    /** The report: never below 0, at most a little over full. */
    static int total(int threads, int added, int application) {
        return (int) Math.max(0, Math.min(1_000_000L, (long) threads + added + application));
    }
}

package org.tessil.srun;

import java.io.IOException;

import jakarta.servlet.ServletException;
import jakarta.servlet.ServletRequest;
import jakarta.servlet.ServletRequestWrapper;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletRequestWrapper;
import jakarta.servlet.http.HttpSession;

import org.apache.catalina.LifecycleException;
import org.apache.catalina.connector.Request;
import org.apache.catalina.connector.Response;
import org.apache.catalina.valves.ValveBase;

/**
 * Makes a new session's id carry the runner index of the request that
 * creates it, whatever thread creates it and whichever Manager keeps it:
 * {@code <Valve className="org.tessil.srun.SrunSessionValve"/>} in the
 * Engine (or a Host). Tomcat gives the id generator nothing of the request,
 * so the request the application holds hands its index to the generator
 * around each call that can make or renew a session, on the thread that
 * makes the call; around the container's own work on a request as well,
 * for the sessions Tomcat itself makes (a form login, a new id on login).
 */
public class SrunSessionValve extends ValveBase {

    /** A valve has started in this Tomcat: the generator can count on it. */
    private static volatile boolean started;

    public SrunSessionValve() {
        super(true);
    }

    static boolean anyStarted() {
        return started;
    }

    @Override
    protected synchronized void startInternal() throws LifecycleException {
        started = true;
        super.startInternal();
    }

    @Override
    public void invoke(Request request, Response response) throws IOException, ServletException {
        int index = RunnerIndex.of(request.getCoyoteRequest());
        if (index < 0) {
            getNext().invoke(request, response);
            return;
        }
        HttpServletRequest application = request.getRequest();
        if (!indexed(application)) {
            request.setRequest(new IndexedRequest(application, index));
        }
        Integer before = RunnerIndex.handOver(index);
        try {
            getNext().invoke(request, response);
        } finally {
            RunnerIndex.takeBack(before);
        }
    }

    /** An async dispatch runs the valves again on the request already wrapped. */
    private static boolean indexed(ServletRequest request) {
        while (request instanceof ServletRequestWrapper) {
            if (request instanceof IndexedRequest) {
                return true;
            }
            request = ((ServletRequestWrapper) request).getRequest();
        }
        return false;
    }

    /** The request as the application sees it: each session call hands the index over. */
    static final class IndexedRequest extends HttpServletRequestWrapper {

        private final int index;

        IndexedRequest(HttpServletRequest request, int index) {
            super(request);
            this.index = index;
        }

        @Override
        public HttpSession getSession(boolean create) {
            Integer before = RunnerIndex.handOver(index);
            try {
                return super.getSession(create);
            } finally {
                RunnerIndex.takeBack(before);
            }
        }

        @Override
        public HttpSession getSession() {
            return getSession(true);
        }

        @Override
        public String changeSessionId() {
            Integer before = RunnerIndex.handOver(index);
            try {
                return super.changeSessionId();
            } finally {
                RunnerIndex.takeBack(before);
            }
        }
    }
}

package org.tessil.testapp;

import java.io.IOException;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;

/**
 * Answers with its Tomcat's name after the delay its Tomcat was started
 * with (the system property tessil.slow.ms), so that one of two Tomcats is
 * the slow one; ?load=N adds N per mille to the load its answer reports.
 */
public class SlowServlet extends HttpServlet {

    private static final long serialVersionUID = 1L;

    @Override
    protected void service(HttpServletRequest req, HttpServletResponse resp) throws IOException {
        long delay = Long.getLong("tessil.slow.ms", 0);
        if (delay > 0) {
            try {
                Thread.sleep(delay);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        String load = req.getParameter("load");
        if (load != null) {
            req.setAttribute("org.tessil.srun.load", Integer.valueOf(load));
        }
        resp.setContentType("text/plain");
        resp.getWriter().print(System.getProperty("tessil.name", "tomcat"));
    }
}

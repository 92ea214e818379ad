package org.tessil.testapp;

import java.io.IOException;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import jakarta.servlet.http.HttpSession;

/**
 * A counter kept in the session, and which Tomcat answered. ?peek shows the
 * count of an existing session without changing it.
 */
public class SessionServlet extends HttpServlet {

    private static final long serialVersionUID = 1L;

    @Override
    protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws IOException {
        resp.setContentType("text/plain");
        if (req.getParameter("peek") != null) {
            HttpSession session = req.getSession(false);
            resp.getWriter().print("count=" + (session == null ? null : session.getAttribute("count")));
            return;
        }
        HttpSession session = req.getSession();
        Integer count = (Integer) session.getAttribute("count");
        count = count == null ? 1 : count + 1;
        session.setAttribute("count", count);
        resp.getWriter().print("runner=" + System.getProperty("tessil.name") + " count=" + count
                + " id=" + session.getId() + " url=" + resp.encodeURL(req.getRequestURI()));
    }
}

package org.tessil.testapp;

import java.io.IOException;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;
import jakarta.servlet.http.HttpSession;

/** A counter kept in the session, and which Tomcat answered. */
public class SessionServlet extends HttpServlet {

    private static final long serialVersionUID = 1L;

    @Override
    protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws IOException {
        HttpSession session = req.getSession();
        Integer count = (Integer) session.getAttribute("count");
        count = count == null ? 1 : count + 1;
        session.setAttribute("count", count);
        resp.setContentType("text/plain");
        resp.getWriter().print("runner=" + System.getProperty("tessil.name") + " count=" + count
                + " id=" + session.getId() + " url=" + resp.encodeURL(req.getRequestURI()));
    }
}

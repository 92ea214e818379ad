package org.tessil.testapp;

import java.io.IOException;

import jakarta.servlet.ServletException;
import jakarta.servlet.http.Cookie;
import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;

/**
 * ?kind=404: sendError; throw: an exception before anything was sent;
 * throw-after: one after the head and part of the body went out; cookies:
 * two Set-Cookie headers and a header of our own.
 */
public class ErrorServlet extends HttpServlet {

    private static final long serialVersionUID = 1L;

    @Override
    protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws IOException, ServletException {
        switch (String.valueOf(req.getParameter("kind"))) {
            case "404":
                resp.sendError(404, "no such thing");
                return;
            case "throw":
                throw new ServletException("thrown on purpose");
            case "throw-after":
                resp.setContentType("text/plain");
                resp.getWriter().print("partial");
                resp.flushBuffer();
                throw new ServletException("thrown on purpose after the head");
            case "cookies":
                resp.addCookie(new Cookie("one", "1"));
                resp.addCookie(new Cookie("two", "2"));
                resp.setHeader("X-Test", "yes");
                resp.setStatus(201);
                resp.getWriter().print("cookies");
                return;
            default:
                resp.sendError(400);
        }
    }
}

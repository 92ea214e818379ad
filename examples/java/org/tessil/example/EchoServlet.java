package org.tessil.example;

import java.io.IOException;
import java.io.PrintWriter;
import java.util.Collections;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;

/** The hello application: what the request looked like to Tomcat. */
public class EchoServlet extends HttpServlet {

    private static final long serialVersionUID = 1L;

    @Override
    protected void service(HttpServletRequest req, HttpServletResponse resp) throws IOException {
        req.getSession();
        resp.setContentType("text/plain;charset=UTF-8");
        PrintWriter out = resp.getWriter();
        out.println("tomcat: " + System.getProperty("tessil.name"));
        out.println("method: " + req.getMethod());
        out.println("uri: " + req.getRequestURI());
        out.println("query: " + req.getQueryString());
        out.println("client: " + req.getRemoteAddr() + ":" + req.getRemotePort());
        out.println("server: " + req.getServerName() + ":" + req.getServerPort());
        out.println("session: " + req.getSession().getId());
        for (String name : Collections.list(req.getHeaderNames())) {
            for (String value : Collections.list(req.getHeaders(name))) {
                out.println("header " + name + ": " + value);
            }
        }
    }
}

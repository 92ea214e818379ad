package org.tessil.testapp;

import java.io.IOException;
import java.io.PrintWriter;
import java.util.Arrays;
import java.util.Collections;
import java.util.LinkedHashSet;
import java.util.Set;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;

/**
 * What the application sees of a request, one "name: value" line each; the
 * attributes named by ?attr= as well as the usual ones (Tomcat lists none
 * of a connector's attributes among the names).
 */
public class FactsServlet extends HttpServlet {

    private static final long serialVersionUID = 1L;
    private static final String[] ATTRIBUTES = {"org.tessil.srun.runner_index", "HTTPS", "TESSIL_TEST"};

    @Override
    protected void service(HttpServletRequest req, HttpServletResponse resp) throws IOException {
        resp.setContentType("text/plain;charset=UTF-8");
        PrintWriter out = resp.getWriter();
        line(out, "method", req.getMethod());
        line(out, "request-uri", req.getRequestURI());
        line(out, "servlet-path", req.getServletPath());
        line(out, "path-info", req.getPathInfo());
        line(out, "query", req.getQueryString());
        line(out, "parameter-q", req.getParameter("q"));
        line(out, "protocol", req.getProtocol());
        line(out, "scheme", req.getScheme());
        line(out, "secure", req.isSecure());
        line(out, "server-name", req.getServerName());
        line(out, "server-port", req.getServerPort());
        line(out, "remote-addr", req.getRemoteAddr());
        line(out, "remote-host", req.getRemoteHost());
        line(out, "remote-port", req.getRemotePort());
        line(out, "remote-user", req.getRemoteUser());
        line(out, "auth-type", req.getAuthType());
        line(out, "content-type", req.getContentType());
        line(out, "content-length", req.getContentLengthLong());
        line(out, "runner", System.getProperty("tessil.name"));
        Set<String> names = new LinkedHashSet<>(Arrays.asList(ATTRIBUTES));
        String[] asked = req.getParameterValues("attr");
        if (asked != null) {
            names.addAll(Arrays.asList(asked));
        }
        for (String name : names) {
            line(out, "attribute " + name, req.getAttribute(name));
        }
        for (String name : Collections.list(req.getHeaderNames())) {
            for (String value : Collections.list(req.getHeaders(name))) {
                line(out, "header " + name.toLowerCase(), value);
            }
        }
    }

    private static void line(PrintWriter out, String name, Object value) {
        out.print(name);
        out.print(": ");
        out.print(value);
        out.print("\n");
    }
}

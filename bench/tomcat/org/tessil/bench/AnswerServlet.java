package org.tessil.bench;

import java.io.IOException;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;

/**
 * The benchmark's answer from Tomcat: tessil.bench.size bytes of a-z, as
 * bench-backend sends them, with their length.
 */
public class AnswerServlet extends HttpServlet {

    private static final long serialVersionUID = 1L;
    private final byte[] body;

    public AnswerServlet() {
        body = new byte[Integer.getInteger("tessil.bench.size", 100)];
        for (int i = 0; i < body.length; i++) {
            body[i] = (byte) ('a' + i % 26);
        }
    }

    @Override
    protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws IOException {
        resp.setContentType("application/octet-stream");
        resp.setContentLength(body.length);
        resp.getOutputStream().write(body);
    }
}

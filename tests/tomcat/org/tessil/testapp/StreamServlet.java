package org.tessil.testapp;

import java.io.IOException;
import java.io.PrintWriter;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;

/**
 * /stream?id=X: "first", flushed, then waits until /release?id=X (at most
 * 60 s), then "second". With ?length=N it declares a length it never
 * reaches before the wait.
 */
public class StreamServlet extends HttpServlet {

    private static final long serialVersionUID = 1L;
    private static final Map<String, CountDownLatch> GATES = new ConcurrentHashMap<>();

    private static CountDownLatch gate(String id) {
        return GATES.computeIfAbsent(id, k -> new CountDownLatch(1));
    }

    @Override
    protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws IOException {
        String id = req.getParameter("id");
        if (req.getServletPath().equals("/release")) {
            gate(id).countDown();
            resp.getWriter().print("released " + id);
            return;
        }
        resp.setContentType("text/plain");
        if (req.getParameter("length") != null) {
            resp.setContentLength(Integer.parseInt(req.getParameter("length")));
        }
        PrintWriter out = resp.getWriter();
        out.print("first " + System.getProperty("tessil.name") + "\n");
        resp.flushBuffer();
        try {
            gate(id).await(60, TimeUnit.SECONDS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        GATES.remove(id);
        out.print("second\n");
    }
}

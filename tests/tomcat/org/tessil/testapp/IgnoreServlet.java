package org.tessil.testapp;

import java.io.IOException;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;

/** Answers without reading the request body, or after reading ?read=N bytes of it. */
public class IgnoreServlet extends HttpServlet {

    private static final long serialVersionUID = 1L;

    @Override
    protected void service(HttpServletRequest req, HttpServletResponse resp) throws IOException {
        String read = req.getParameter("read");
        long taken = 0;
        if (read != null) {
            byte[] buf = new byte[1000];
            long want = Long.parseLong(read);
            while (taken < want) {
                int n = req.getInputStream().read(buf, 0, (int) Math.min(buf.length, want - taken));
                if (n < 0) {
                    break;
                }
                taken += n;
            }
        }
        resp.setContentType("text/plain");
        resp.getWriter().print("ignored after " + taken);
    }
}

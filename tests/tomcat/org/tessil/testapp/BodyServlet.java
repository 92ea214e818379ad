package org.tessil.testapp;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.HexFormat;

import jakarta.servlet.http.HttpServlet;
import jakarta.servlet.http.HttpServletRequest;
import jakarta.servlet.http.HttpServletResponse;

/**
 * POST: the body's length and SHA-256. GET ?size=N: N bytes of a pattern
 * whose period (251) divides no block size, so a lost, doubled or moved
 * block changes the digest. GET ?aborted: the exception the last answer
 * that could not be written ended with.
 */
public class BodyServlet extends HttpServlet {

    private static final long serialVersionUID = 1L;
    private static volatile String aborted = "none";

    @Override
    protected void doPost(HttpServletRequest req, HttpServletResponse resp) throws IOException {
        MessageDigest digest = sha256();
        long length = 0;
        byte[] buf = new byte[16384];
        try (InputStream in = req.getInputStream()) {
            for (int n; (n = in.read(buf)) > 0;) {
                digest.update(buf, 0, n);
                length += n;
            }
        }
        resp.setContentType("text/plain");
        resp.getWriter().print("length=" + length + " sha256=" + HexFormat.of().formatHex(digest.digest()));
    }

    @Override
    protected void doGet(HttpServletRequest req, HttpServletResponse resp) throws IOException {
        if (req.getParameter("aborted") != null) {
            resp.getWriter().print(aborted);
            return;
        }
        long size = Long.parseLong(req.getParameter("size"));
        resp.setContentType("application/octet-stream");
        if (req.getParameter("length") != null) {
            resp.setContentLengthLong(size);
        }
        byte[] period = new byte[251];
        for (int i = 0; i < period.length; i++) {
            period[i] = (byte) i;
        }
        byte[] buf = new byte[251 * 40];
        for (int i = 0; i < buf.length; i++) {
            buf[i] = period[i % 251];
        }
        OutputStream out = resp.getOutputStream();
        try {
            for (long sent = 0; sent < size;) {
                int n = (int) Math.min(buf.length, size - sent);
                out.write(buf, 0, n);
                sent += n;
            }
        } catch (IOException e) {
            aborted = e.getClass().getName();
            throw e;
        }
    }

    private static MessageDigest sha256() {
        try {
            return MessageDigest.getInstance("SHA-256");
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }
}

package org.tessil.srun;

import java.io.ByteArrayOutputStream;
import java.io.Closeable;
import java.io.DataInputStream;
import java.io.EOFException;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.Socket;
import java.net.SocketException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * One connection to the connector, speaking the web server's side of the
 * protocol as the module does: packets out, packets back, and an exchange
 * with the body sent block by block against the runner's 'A's.
 */
final class SrunClient implements Closeable {

    static final int BLOCK = 8192;
    private static final int WAIT_MS = 10000;

    private final Socket socket;
    private final DataInputStream in;
    private final OutputStream out;
    private final ByteArrayOutputStream pending = new ByteArrayOutputStream();

    /** The secret the test's connectors are given, which the module would send first. */
    static final String SECRET = "s3cret-of-the-connector-test";

    /** A connection that proves the test's secret first, as the module's do. */
    SrunClient(int port) throws IOException {
        this(port, SECRET);
    }

    /** A connection that sends secret as its first packet, or nothing first for null. */
    SrunClient(int port, String secret) throws IOException {
        socket = new Socket(InetAddress.getLoopbackAddress(), port);
        socket.setSoTimeout(WAIT_MS);
        in = new DataInputStream(socket.getInputStream());
        out = socket.getOutputStream();
        if (secret != null) {
            add(packet('Y', secret.getBytes(StandardCharsets.UTF_8)));
        }
    }

    int localPort() {
        return socket.getLocalPort();
    }

    static byte[] packet(char code, byte[] payload) {
        byte[] frame = new byte[4 + payload.length];
        frame[0] = (byte) code;
        frame[1] = (byte) (payload.length >>> 16);
        frame[2] = (byte) (payload.length >>> 8);
        frame[3] = (byte) payload.length;
        System.arraycopy(payload, 0, frame, 4, payload.length);
        return frame;
    }

    /** Queues a packet; send() puts the queue on the wire. */
    SrunClient add(char code, String payload) {
        return add(packet(code, payload.getBytes(StandardCharsets.ISO_8859_1)));
    }

    SrunClient add(char code) {
        return add(packet(code, new byte[0]));
    }

    SrunClient add(byte[] raw) {
        pending.writeBytes(raw);
        return this;
    }

    /** The head of a request as the module writes it, up to its headers. */
    SrunClient head(String method, String path, String query) {
        add('c', "HTTP/1.1").add('d', method).add('o', path);
        if (query != null) {
            add('e', query);
        }
        return add('f', "www.example.org").add('g', "8443").add('h', "client.example.org")
                .add('i', "192.0.2.7").add('j', "40123").add('s', "7");
    }

    SrunClient send() throws IOException {
        out.write(pending.toByteArray());
        out.flush();
        pending.reset();
        return this;
    }

    /** The next packet, or null when the connector closed the connection. */
    Packet read() throws IOException {
        byte[] frame = new byte[4];
        try {
            in.readFully(frame);
        } catch (EOFException | SocketException e) {
            return null;
        }
        int length = (frame[1] & 0xFF) << 16 | (frame[2] & 0xFF) << 8 | frame[3] & 0xFF;
        byte[] payload = new byte[length];
        in.readFully(payload);
        return new Packet((char) (frame[0] & 0xFF), payload);
    }

    /**
     * True when the connector closes the connection, having sent nothing
     * more than the quit 'X' that stops a body still on its way.
     */
    boolean closed() throws IOException {
        for (int i = 0; i < 4; i++) {
            Packet p = read();
            if (p == null) {
                return true;
            }
            if (p.code != 'X') {
                return false;
            }
        }
        return false;
    }

    /**
     * Sends what is queued, then the body: the first block unasked, each
     * further one after an 'A', 'Z' after the last (at once when the answer
     * ends first). Returns the answer up to its 'Z' or 'X', or to the close.
     */
    Answer exchange(byte[] body) throws IOException {
        List<byte[]> blocks = new ArrayList<>();
        for (int i = 0; body != null && i < body.length; i += BLOCK) {
            blocks.add(java.util.Arrays.copyOfRange(body, i, Math.min(body.length, i + BLOCK)));
        }
        if (!blocks.isEmpty()) {
            add(packet('D', blocks.get(0)));
        }
        int next = 1;
        boolean ended = blocks.size() <= 1;
        if (ended) {
            add('Z');
        }
        send();
        return answer(blocks, next, ended);
    }

    /** The answer to an exchange sent before, with the one just answered. */
    Answer answer() throws IOException {
        return answer(List.of(), 0, true);
    }

    private Answer answer(List<byte[]> blocks, int next, boolean ended) throws IOException {
        Answer answer = new Answer();
        for (int i = 0; i < 100000; i++) {
            Packet p = read();
            if (p == null) {
                return answer;
            }
            answer.codes.append(p.code);
            switch (p.code) {
                case 'S':
                    answer.status = p.text();
                    break;
                case 'H':
                    answer.headers.add(p.text());
                    break;
                case 'V':
                    if (!answer.headers.isEmpty() && answer.headers.get(answer.headers.size() - 1) == null) {
                        answer.headers.remove(answer.headers.size() - 1);
                        answer.trailers.add(p.text());
                    } else {
                        answer.headers.add(p.text());
                    }
                    break;
                case 'D':
                    answer.body.writeBytes(p.payload);
                    break;
                case 'L':
                    answer.load = p.text();
                    break;
                case 'A':
                    if (!ended) {
                        add(packet('D', blocks.get(next++)));
                        if (next == blocks.size()) {
                            add('Z');
                            ended = true;
                        }
                        send();
                    }
                    break;
                case 'U':
                    // What follows is the upgraded protocol's: rawSend, rawRead.
                    answer.end = p.code;
                    return answer;
                case 'T':
                    answer.trailers.add(p.text());
                    answer.headers.add(null); // the value that follows is the trailer's
                    break;
                case 'Z':
                case 'X':
                    if (ended) {
                        answer.end = p.code;
                        return answer;
                    }
                    // The answer ended while the body went out: the body stops here.
                    add('Z').send();
                    ended = true;
                    break;
                default:
                    break;
            }
        }
        throw new IOException("no end of the answer");
    }

    /** Bytes on the wire as they are: after a 'U'. */
    void rawSend(byte[] bytes) throws IOException {
        out.write(bytes);
        out.flush();
    }

    /** Exactly n bytes off the wire. */
    byte[] rawRead(int n) throws IOException {
        byte[] bytes = new byte[n];
        in.readFully(bytes);
        return bytes;
    }

    /** True when the connector closes the connection before any more bytes. */
    boolean rawClosed() throws IOException {
        try {
            return in.read() < 0;
        } catch (SocketException e) {
            return true;
        }
    }

    void shutdownOutput() throws IOException {
        socket.shutdownOutput();
    }

    @Override
    public void close() throws IOException {
        socket.close();
    }

    static final class Packet {
        final char code;
        final byte[] payload;

        Packet(char code, byte[] payload) {
            this.code = code;
            this.payload = payload;
        }

        String text() {
            return new String(payload, StandardCharsets.ISO_8859_1);
        }
    }

    static final class Answer {
        final StringBuilder codes = new StringBuilder();
        String status;
        /** Names and values in turn, as the packets came. */
        final List<String> headers = new ArrayList<>();
        /** The trailers' names and values in turn. */
        final List<String> trailers = new ArrayList<>();
        final ByteArrayOutputStream body = new ByteArrayOutputStream();
        /** 'Z', 'X', or 0 when the connection closed first. */
        char end;
        /** The load the connector reported, or null. */
        String load;

        String text() {
            return body.toString(StandardCharsets.UTF_8);
        }

        /** The facts servlet's "name: value" lines: the values of name, in turn. */
        List<String> fact(String name) {
            List<String> values = new ArrayList<>();
            for (String line : text().split("\n")) {
                if (line.startsWith(name + ": ")) {
                    values.add(line.substring(name.length() + 2));
                }
            }
            return values;
        }
    }
}

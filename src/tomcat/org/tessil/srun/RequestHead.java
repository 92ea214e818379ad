package org.tessil.srun;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;

import org.apache.coyote.Request;
import org.apache.tomcat.util.buf.MessageBytes;
import org.apache.tomcat.util.http.MimeHeaders;

/**
 * The packets of one request up to its body: gathered whole first, since the
 * environment can only be told from the headers once all names are known,
 * then applied to Tomcat's request. Everything points into one buffer that
 * lives as long as the processor.
 */
final class RequestHead {

    /** Name of the request attribute holding the runner index 's'. */
    static final String RUNNER_INDEX_ATTRIBUTE = "org.tessil.srun.runner_index";

    /** Result of read(): the connection is idle, or the web server quit. */
    static final int IDLE = -1;
    static final int QUIT = -2;

    private byte[] buf = new byte[4096];
    private int used;
    /** code, start, length of each packet. */
    private int[] items = new int[3 * 64];
    private int count;
    private int headBytes;
    private int endLength;

    void recycle() {
        used = 0;
        count = 0;
        headBytes = 0;
        endLength = 0;
    }

    /** The payload length of the 'D' that ended the head. */
    int firstBlockLength() {
        return endLength;
    }

    /**
     * Reads packets up to the first 'D' (whose payload is left in the socket)
     * or 'Z'. Returns that code, IDLE when block is false and nothing came,
     * or QUIT when the web server ends the connection.
     */
    int read(Frames frames, boolean block, int maxPacket, int maxHead) throws IOException {
        for (int i = 0;; i++) {
            int code = frames.readHeader(block || i > 0);
            if (code < 0) {
                return IDLE;
            }
            int length = frames.length();
            if (code == Codes.QUIT && i == 0) {
                frames.skip(length);
                return QUIT;
            }
            if (code == Codes.DATA || code == Codes.END) {
                if (length > maxPacket) {
                    throw new ProtocolException("a body packet of " + length + " bytes, over the limit of " + maxPacket);
                }
                endLength = length;
                if (code == Codes.END) {
                    frames.skip(length);
                }
                return code;
            }
            if (code == Codes.QUIT || code == Codes.ACK) {
                throw new ProtocolException("packet " + Codes.name(code) + " in the middle of a request");
            }
            if (length > maxPacket) {
                throw new ProtocolException("packet " + Codes.name(code) + " of " + length
                        + " bytes, over the limit of " + maxPacket);
            }
            // Headers count too: a flood of empty packets is bounded as well.
            headBytes += Codes.HEADER_SIZE + length;
            if (headBytes > maxHead) {
                throw new ProtocolException("a request of more than " + maxHead + " bytes before its body");
            }
            store(frames, code, length);
        }
    }

    private void store(Frames frames, int code, int length) throws IOException {
        if (used + length > buf.length) {
            buf = Arrays.copyOf(buf, Math.max(buf.length * 2, used + length));
        }
        frames.readFully(buf, used, length);
        if (count * 3 + 3 > items.length) {
            items = Arrays.copyOf(items, items.length * 2);
        }
        items[count * 3] = code;
        items[count * 3 + 1] = used;
        items[count * 3 + 2] = length;
        count++;
        used += length;
    }

    /**
     * Fills Tomcat's request. Returns null, or why the request is bad (the
     * web server gets a 400).
     */
    String apply(Request request, SrunProtocol protocol) {
        MimeHeaders headers = request.getMimeHeaders();
        headers.setLimit(protocol.getMaxHeaderCount());
        int environment = environmentStart();
        boolean contentLength = false;
        int headerCount = 0;
        for (int i = 0; i < count; i++) {
            int code = items[i * 3];
            int start = items[i * 3 + 1];
            int length = items[i * 3 + 2];
            switch (code) {
                case Codes.PROTOCOL:
                    request.protocol().setBytes(buf, start, length);
                    break;
                case Codes.METHOD:
                    request.setMethod(buf, start, length);
                    break;
                case Codes.URI:
                    setUri(request, start, length);
                    break;
                case Codes.QUERY:
                    request.queryString().setBytes(buf, start, length);
                    break;
                case Codes.SERVER_NAME:
                    request.serverName().setBytes(buf, start, length);
                    request.localName().setBytes(buf, start, length);
                    break;
                case Codes.SERVER_PORT: {
                    int port = (int) number(start, length, 65535);
                    request.setServerPort(port);
                    request.setLocalPort(port);
                    break;
                }
                case Codes.REMOTE_HOST:
                    request.remoteHost().setBytes(buf, start, length);
                    break;
                case Codes.REMOTE_ADDR:
                    request.remoteAddr().setBytes(buf, start, length);
                    break;
                case Codes.REMOTE_PORT:
                    request.setRemotePort((int) Math.max(0, number(start, length, 65535)));
                    break;
                case Codes.REMOTE_USER:
                    if (!protocol.getTomcatAuthentication()) {
                        request.getRemoteUser().setBytes(buf, start, length);
                    }
                    break;
                case Codes.AUTH_TYPE:
                    if (!protocol.getTomcatAuthentication()) {
                        request.getAuthType().setBytes(buf, start, length);
                    }
                    break;
                case Codes.RUNNER_INDEX: {
                    long index = number(start, length, RunnerIndex.LIMIT - 1);
                    if (index >= 0) {
                        request.setAttribute(RUNNER_INDEX_ATTRIBUTE, Integer.valueOf((int) index));
                    }
                    break;
                }
                case Codes.SECURE:
                    request.scheme().setString("https");
                    break;
                case Codes.CONTENT_TYPE: {
                    MessageBytes type = headers.addValue("Content-Type");
                    type.setBytes(buf, start, length);
                    request.setContentType(type);
                    headerCount++;
                    break;
                }
                case Codes.CONTENT_LENGTH: {
                    long value = number(start, length, Long.MAX_VALUE);
                    if (value < 0 || contentLength) {
                        return "a bad or repeated content length";
                    }
                    contentLength = true;
                    request.setContentLength(value);
                    headers.addValue("Content-Length").setBytes(buf, start, length);
                    headerCount++;
                    break;
                }
                case Codes.HEADER:
                    if (i + 1 < count && items[i * 3 + 3] == Codes.VALUE) {
                        i++;
                        int valueStart = items[i * 3 + 1];
                        int valueLength = items[i * 3 + 2];
                        if (protocol.getMaxHeaderCount() >= 0 && ++headerCount > protocol.getMaxHeaderCount()) {
                            return "more than " + protocol.getMaxHeaderCount() + " headers";
                        }
                        headers.addValue(buf, start, length).setBytes(buf, valueStart, valueLength);
                        if (i > environment) {
                            request.setAttribute(text(start, length), text(valueStart, valueLength));
                        }
                    }
                    break;
                default:
                    // A value without its name, or a code this runner does not
                    // know: passed over, as the module passes over the runner's.
                    break;
            }
        }
        return null;
    }

    /**
     * Where the environment begins: the headers come first, then the
     * environment variables, with nothing between them. Environment names are
     * shaped as such (capitals, digits, underscores), so the environment is the
     * last run of 'H' packets whose names all are. Index of its first 'H', or
     * count when there is none.
     */
    private int environmentStart() {
        int start = count;
        for (int i = count - 1; i >= 0; i--) {
            int code = items[i * 3];
            if (code == Codes.VALUE || code == Codes.SECURE || code == Codes.REMOTE_USER) {
                continue;
            }
            if (code != Codes.HEADER || !environmentName(items[i * 3 + 1], items[i * 3 + 2])) {
                break;
            }
            start = i;
        }
        return start;
    }

    private boolean environmentName(int start, int length) {
        if (length == 0 || buf[start] < 'A' || buf[start] > 'Z') {
            return false;
        }
        for (int i = start; i < start + length; i++) {
            byte b = buf[i];
            if (!(b >= 'A' && b <= 'Z' || b >= '0' && b <= '9' || b == '_')) {
                return false;
            }
        }
        return true;
    }

    /**
     * An absolute URI (a request to a proxy) keeps only its path, as Tomcat's
     * HTTP connector does.
     */
    private void setUri(Request request, int start, int length) {
        MessageBytes uri = request.requestURI();
        uri.setBytes(buf, start, length);
        int scheme = uri.getByteChunk().indexOf("://", 0, 3, 0);
        if (scheme > 0 && scheme <= 5 && uri.getByteChunk().startsWithIgnoreCase("http", 0)) {
            int slash = uri.getByteChunk().indexOf('/', scheme + 3);
            if (slash < 0) {
                uri.setString("/");
            } else {
                uri.setBytes(buf, start + slash, length - slash);
            }
        }
    }

    /** A decimal number of at most max, or -1. */
    private long number(int start, int length, long max) {
        if (length == 0 || length > 19) {
            return -1;
        }
        long value = 0;
        for (int i = start; i < start + length; i++) {
            int digit = buf[i] - '0';
            if (digit < 0 || digit > 9) {
                return -1;
            }
            value = value * 10 + digit;
        }
        return value <= max ? value : -1;
    }

    private String text(int start, int length) {
        return new String(buf, start, length, StandardCharsets.ISO_8859_1);
    }
}

package org.tessil.srun;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.regex.Pattern;

import org.apache.coyote.Request;
import org.apache.tomcat.util.buf.MessageBytes;
import org.apache.tomcat.util.http.MimeHeaders;
import org.apache.tomcat.util.net.SocketWrapperBase;

/**
 * The packets of one request up to its body, and the body's first block:
 * gathered whole, then applied to Tomcat's request. They are read as they
 * arrive, never waiting: a head that comes in pieces is kept here while the
 * connection waits in the poller, so no thread is held for it. Everything
 * points into one buffer that lives as long as the processor.
 */
final class RequestHead {

    /** Name of the request attribute holding the runner index 's'. */
    static final String RUNNER_INDEX_ATTRIBUTE = "org.tessil.srun.runner_index";

    /** Results of read(): nothing of a request has come, part of one, the web server quit. */
    static final int IDLE = -1;
    static final int PARTIAL = -2;
    static final int QUIT = -3;

    private byte[] buf = new byte[4096];
    private int used;
    /** code, start, length of each packet. */
    private int[] items = new int[3 * 64];
    private int count;
    private int headBytes;

    /** The frame of the packet being read, and how much of it came. */
    private final byte[] frame = new byte[Codes.HEADER_SIZE];
    private int frameFill;
    /** The code whose payload is being read, or -1 while a frame is. */
    private int code = -1;
    /** Where that payload goes: buf, the body's first block, or nowhere (null). */
    private byte[] target;
    private int targetStart;
    private int payloadLength;
    private int payloadFill;
    private final byte[] discard = new byte[512];
    /** The server name's characters, kept for the processor's next requests. */
    private char[] nameChars = new char[64];
    /** When the first byte of this head came (ms), or -1. */
    private long startedAt = -1;
    private int endLength;
    /** The connector's secret, or null; and whether this exchange's connection has proven it. */
    private LinkSecret secret;
    private boolean proven;
    /** The connection this processor last saw prove it: its next exchanges ask no shared map. */
    private SocketWrapperBase<?> provenSocket;

    void recycle() {
        used = 0;
        count = 0;
        headBytes = 0;
        frameFill = 0;
        code = -1;
        target = null;
        payloadFill = 0;
        startedAt = -1;
        endLength = 0;
        proven = false;
    }

    /** Some of this head has come. */
    boolean started() {
        return startedAt >= 0;
    }

    long startedAt() {
        return startedAt;
    }

    /** The payload length of the 'D' that ended the head, read into the body's block. */
    int firstBlockLength() {
        return endLength;
    }

    /**
     * Reads what has arrived of the packets up to the first 'D' (whose
     * payload goes into the body's first block) or 'Z'. Returns that code
     * once all of it is in, PARTIAL while some is missing, IDLE when nothing
     * of a request has come, or QUIT when the web server ends the connection.
     */
    int read(Frames frames, BodyInput body, int maxPacket, int maxHead, LinkSecret secret) throws IOException {
        this.secret = secret;
        while (true) {
            if (code < 0) {
                int n = frames.readAvailable(frame, frameFill, Codes.HEADER_SIZE - frameFill);
                if (n == 0) {
                    return started() ? PARTIAL : IDLE;
                }
                if (startedAt < 0) {
                    startedAt = System.currentTimeMillis();
                }
                frameFill += n;
                if (frameFill < Codes.HEADER_SIZE) {
                    continue;
                }
                frameFill = 0;
                int next = frame[0] & 0xFF;
                int length = (frame[1] & 0xFF) << 16 | (frame[2] & 0xFF) << 8 | frame[3] & 0xFF;
                if (next == Codes.QUIT && count == 0) {
                    return QUIT;
                }
                begin(frames, next, length, body, maxPacket, maxHead);
            }
            while (payloadFill < payloadLength) {
                int n = target == null
                        ? frames.readAvailable(discard, 0, Math.min(discard.length, payloadLength - payloadFill))
                        : frames.readAvailable(target, targetStart + payloadFill, payloadLength - payloadFill);
                if (n == 0) {
                    return PARTIAL;
                }
                payloadFill += n;
            }
            int done = code;
            code = -1;
            if (done == Codes.DATA || done == Codes.END) {
                return done;
            }
            if (done == Codes.SECRET) {
                if (secret != null) {
                    try {
                        secret.prove(frames.socket(), buf, used, payloadLength);
                        provenSocket = frames.socket();
                    } finally {
                        Arrays.fill(buf, used, used + payloadLength, (byte) 0);
                    }
                    proven = true;
                }
                continue;
            }
            count++;
            used += payloadLength;
        }
    }

    /** A packet's frame is in: checks it and says where its payload goes. */
    private void begin(Frames frames, int next, int length, BodyInput body, int maxPacket, int maxHead)
            throws IOException {
        if (length > maxPacket) {
            throw new ProtocolException(next == Codes.DATA
                    ? "a body packet of " + length + " bytes, over the limit of " + maxPacket
                    : "packet " + Codes.name(next) + " of " + length + " bytes, over the limit of " + maxPacket);
        }
        code = next;
        payloadLength = length;
        payloadFill = 0;
        if (next == Codes.SECRET) {
            beginSecret(frames, length);
            return;
        }
        if (secret != null && !proven) {
            // Looked up once an exchange: a connection proves it once, and a
            // new connection is a new wrapper, never one this processor saw.
            proven = provenSocket == frames.socket() || secret.proven(frames.socket());
            if (proven) {
                provenSocket = frames.socket();
            } else {
                throw new ProtocolException("no secret before the first request");
            }
        }
        if (next == Codes.DATA) {
            target = body.firstBlock(length);
            targetStart = 0;
            endLength = length;
            return;
        }
        if (next == Codes.END) {
            target = null;
            return;
        }
        if (next == Codes.QUIT || next == Codes.ACK) {
            throw new ProtocolException("packet " + Codes.name(next) + " in the middle of a request");
        }
        // Frames count too: a flood of empty packets is bounded as well.
        headBytes += Codes.HEADER_SIZE + length;
        if (headBytes > maxHead) {
            throw new ProtocolException("a request of more than " + maxHead + " bytes before its body");
        }
        if (used + length > buf.length) {
            buf = Arrays.copyOf(buf, Math.max(buf.length * 2, used + length));
        }
        if (count * 3 + 3 > items.length) {
            items = Arrays.copyOf(items, items.length * 2);
        }
        items[count * 3] = next;
        items[count * 3 + 1] = used;
        items[count * 3 + 2] = length;
        target = buf;
        targetStart = used;
    }

    /**
     * The secret comes once, first: its payload is read into the buffer's
     * free end and compared once whole; a connector without a secret
     * passes it over.
     */
    private void beginSecret(Frames frames, int length) throws ProtocolException {
        if (secret == null) {
            target = null;
            return;
        }
        if (count > 0 || proven || provenSocket == frames.socket() || secret.proven(frames.socket())) {
            throw new ProtocolException("a secret after the connection's first packet");
        }
        if (used + length > buf.length) {
            buf = Arrays.copyOf(buf, Math.max(buf.length * 2, used + length));
        }
        target = buf;
        targetStart = used;
    }

    /**
     * Fills Tomcat's request. Returns null, or why the request is refused
     * (the web server gets a 400). Every 'H'/'V' pair before the mark 'E' is
     * a client header, every one after it a variable of the web server's
     * environment: an attribute when the pattern admits it, else dropped.
     */
    String apply(Request request, AbstractSrunProtocol<?> protocol) {
        if (count == 0) {
            return "an exchange with nothing before its end";
        }
        MimeHeaders headers = request.getMimeHeaders();
        headers.setLimit(protocol.getMaxHeaderCount());
        Pattern admitted = protocol.getAllowedEnvironmentPatternInternal();
        boolean environment = false;
        boolean method = false;
        boolean uri = false;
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
                    method = length > 0;
                    break;
                case Codes.URI:
                    setUri(request, start, length);
                    uri = length > 0;
                    break;
                case Codes.QUERY:
                    request.queryString().setBytes(buf, start, length);
                    break;
                case Codes.SERVER_NAME:
                    // As characters, as the HTTP connector gives it: the
                    // mapper would make them from bytes on every request.
                    request.serverName().setChars(serverName(start, length), 0, length);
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
                case Codes.ENVIRONMENT:
                    environment = true;
                    break;
                case Codes.HEADER:
                    if (i + 1 < count && items[i * 3 + 3] == Codes.VALUE) {
                        i++;
                        int valueStart = items[i * 3 + 1];
                        int valueLength = items[i * 3 + 2];
                        if (environment) {
                            String name = text(start, length);
                            if (Environment.admitted(admitted, name)) {
                                request.setAttribute(name, text(valueStart, valueLength));
                            }
                            break;
                        }
                        if (protocol.getMaxHeaderCount() >= 0 && ++headerCount > protocol.getMaxHeaderCount()) {
                            return "more than " + protocol.getMaxHeaderCount() + " headers";
                        }
                        headers.addValue(buf, start, length).setBytes(buf, valueStart, valueLength);
                    }
                    break;
                default:
                    // A value without its name, or a code this runner does not
                    // know: passed over, as the module passes over the runner's.
                    break;
            }
        }
        if (!method) {
            return "an exchange without a method";
        }
        if (!uri) {
            return "an exchange without a URI";
        }
        return null;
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

    private char[] serverName(int start, int length) {
        if (length > nameChars.length) {
            nameChars = new char[length];
        }
        for (int i = 0; i < length; i++) {
            nameChars[i] = (char) (buf[start + i] & 0xFF);
        }
        return nameChars;
    }

    private String text(int start, int length) {
        return new String(buf, start, length, StandardCharsets.ISO_8859_1);
    }
}

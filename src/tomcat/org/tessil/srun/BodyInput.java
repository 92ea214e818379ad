package org.tessil.srun;

import java.io.EOFException;
import java.io.IOException;
import java.nio.ByteBuffer;
import java.util.Arrays;
import java.util.function.Consumer;

import org.apache.coyote.InputBuffer;
import org.apache.tomcat.util.http.MimeHeaders;
import org.apache.tomcat.util.net.ApplicationBufferHandler;

/**
 * The request body as the web server streams it: the first 'D' comes
 * unasked, every further one after an 'A', and 'Z' ends the request. An 'A'
 * goes back as soon as a block is handed to the application, so the next
 * block travels while the application works on this one.
 */
final class BodyInput implements InputBuffer {

    private final Frames frames;
    private final int maxPacket;
    /** Told once when the body can't be read on: the connection is lost. */
    private final Consumer<IOException> onFailure;
    private IOException failure;
    private byte[] block = new byte[8192];
    private int blockLength;
    /** A block is in hand, not yet given to the application. */
    private boolean held;
    /** The web server's 'Z' was read: nothing more comes for this request. */
    private boolean ended;
    /** The body was replaced by a saved one (after a form login). */
    private boolean replay;
    private long contentLength = -1;
    private long received;

    /** Where the request's trailers go, as the web server sends them after the body. */
    private MimeHeaders trailers;

    BodyInput(Frames frames, int maxPacket, Consumer<IOException> onFailure) {
        this.frames = frames;
        this.maxPacket = maxPacket;
        this.onFailure = onFailure;
    }

    void trailersInto(MimeHeaders trailers) {
        this.trailers = trailers;
    }

    void recycle() {
        failure = null;
        held = false;
        ended = false;
        replay = false;
        blockLength = 0;
        contentLength = -1;
        received = 0;
    }

    /** Where the head's reader puts the first block, of length bytes (at most maxPacket). */
    byte[] firstBlock(int length) {
        if (length > block.length) {
            block = new byte[length];
        }
        return block;
    }

    /**
     * The head ended with 'Z', or with 'D' whose length bytes the head's
     * reader put into the first block.
     */
    void start(int code, int length, long contentLength) throws IOException {
        this.contentLength = contentLength;
        if (code == Codes.END) {
            ended = true;
        } else {
            accept(length);
        }
    }

    boolean ended() {
        return ended || replay;
    }

    /**
     * The application has read the whole body. Once its declared length is
     * in, only the trailers and the end can follow, and the web server sends
     * them at once: they are read here, so that a non-blocking reader learns
     * that it has all (onAllDataRead) and the trailers are ready.
     */
    boolean fullyRead() {
        if (!held && !ended() && failure == null && contentLength >= 0 && received >= contentLength) {
            try {
                next(true);
            } catch (IOException e) {
                failure = e;
                onFailure.accept(e);
            }
        }
        return (ended || replay) && !held;
    }

    @Override
    public int available() {
        return held ? blockLength : 0;
    }

    /**
     * What can be read now; with read, a block that has arrived is taken
     * first, so that isReady() turns true as data comes and the reader is
     * called back instead of waiting on a poller that saw the bytes go.
     */
    int available(boolean read) {
        if (held || !read || ended() || failure != null) {
            return available();
        }
        try {
            if (frames.headerArrived()) {
                next(true);
            }
        } catch (IOException e) {
            failure = e;
            onFailure.accept(e);
            return 1; // the next read throws it
        }
        return available();
    }

    void replay(byte[] bytes, int start, int length) {
        block = Arrays.copyOfRange(bytes, start, start + length);
        blockLength = length;
        held = length > 0;
        replay = true;
    }

    @Override
    public int doRead(ApplicationBufferHandler handler) throws IOException {
        if (failure != null) {
            throw failure;
        }
        try {
            if (!held && !next(true)) {
                return -1;
            }
        } catch (IOException e) {
            failure = e;
            onFailure.accept(e);
            throw e;
        }
        handler.setByteBuffer(ByteBuffer.wrap(block, 0, blockLength));
        take();
        return blockLength;
    }

    /**
     * Reads and drops the rest of the body, up to limit bytes. True when the
     * web server's 'Z' was read; false when more than limit would remain.
     */
    boolean drain(long limit) throws IOException {
        long drained = 0;
        while (!ended()) {
            long left = contentLength >= 0 ? contentLength - received : 0;
            if (drained + left > limit) {
                return false;
            }
            if (held) {
                take();
            }
            if (!next(true)) {
                break;
            }
            drained += blockLength;
            if (drained > limit) {
                return false;
            }
        }
        held = false;
        return true;
    }

    /**
     * Ends the body without reading it: the quit 'X' stops the web server
     * from sending more; what it had on the way, and its 'Z', are dropped.
     */
    void abandon() throws IOException {
        frames.send(Codes.QUIT);
        // One block in flight at most, then the 'Z'.
        for (int i = 0; i < 4 && !ended(); i++) {
            held = false;
            next(false);
        }
        if (!ended()) {
            throw new ProtocolException("no end of the request after a quit");
        }
    }

    /** Hands the block in hand over, asking for the next one when more follows. */
    private void take() throws IOException {
        held = false;
        if (!ended && !replay && (contentLength < 0 || received < contentLength)) {
            frames.send(Codes.ACK);
        }
    }

    /**
     * Reads the next block: true, or false at the web server's 'Z'. A strict
     * read takes a body that ends short of its length for a failure.
     */
    private boolean next(boolean strict) throws IOException {
        if (ended()) {
            return false;
        }
        int code = frames.readHeader();
        int length = frames.length();
        while (code == Codes.REQUEST_TRAILER) {
            readTrailer(length);
            code = frames.readHeader();
            length = frames.length();
        }
        if (code == Codes.END) {
            frames.skip(length);
            ended = true;
            if (strict && contentLength >= 0 && received < contentLength) {
                throw new EOFException("the request body ended after " + received + " of " + contentLength + " bytes");
            }
            return false;
        }
        if (code != Codes.DATA) {
            throw new ProtocolException("packet " + Codes.name(code) + " in the request body");
        }
        receive(length);
        return true;
    }

    /**
     * A trailer's name of length bytes, and the 'V' with its value; the name
     * in lower case, as Tomcat's HTTP connector gives a chunked body's.
     */
    private void readTrailer(int length) throws IOException {
        String name = string(length).toLowerCase(java.util.Locale.ROOT);
        if (frames.readHeader() != Codes.VALUE) {
            throw new ProtocolException("a request trailer without its value");
        }
        String value = string(frames.length());
        if (trailers != null && !name.isEmpty()) {
            trailers.addValue(name).setString(value);
        }
    }

    private String string(int length) throws IOException {
        if (length > maxPacket) {
            throw new ProtocolException("a trailer packet of " + length + " bytes, over the limit of " + maxPacket);
        }
        byte[] bytes = new byte[length];
        frames.readFully(bytes, 0, length);
        return new String(bytes, java.nio.charset.StandardCharsets.ISO_8859_1);
    }

    private void receive(int length) throws IOException {
        if (length > maxPacket) {
            throw new ProtocolException("a body packet of " + length + " bytes, over the limit of " + maxPacket);
        }
        frames.readFully(firstBlock(length), 0, length);
        accept(length);
    }

    /** A block of length bytes is in: the application may have it. */
    private void accept(int length) throws IOException {
        if (length == 0) {
            throw new ProtocolException("an empty body packet");
        }
        if (contentLength >= 0 && received + length > contentLength) {
            throw new ProtocolException("more request body than the " + contentLength + " bytes announced");
        }
        blockLength = length;
        received += length;
        held = true;
    }
}

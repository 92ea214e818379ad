package org.tessil.srun;

import java.io.EOFException;
import java.io.IOException;
import java.nio.ByteBuffer;

import org.apache.tomcat.util.net.SocketWrapperBase;

/**
 * Reads and writes packet frames on one connection. Reads take exactly the
 * bytes asked for, never more: once an exchange ends the connection goes back
 * to the poller, and the next exchange's bytes must still be in the socket.
 * Blocking writes gather in a buffer of their own and go to the socket in
 * one piece when it fills, before any other write, and at every flush: an
 * answer's dozen small packets cost the socket one write, not a dozen.
 */
final class Frames {

    private final byte[] header = new byte[Codes.HEADER_SIZE];
    /** Header bytes a read that does not wait took so far. */
    private int headerFill;
    private final byte[] scratch = new byte[512];
    /** Blocking writes not yet handed to the socket. */
    private final byte[] out = new byte[8192];
    private int outUsed;
    private SocketWrapperBase<?> socket;

    void attach(SocketWrapperBase<?> socket) {
        this.socket = socket;
        outUsed = 0;
    }

    /** What a failed exchange left unwritten is never the next one's. */
    void recycle() {
        outUsed = 0;
    }

    SocketWrapperBase<?> socket() {
        return socket;
    }

    /** The web server's end, for log lines. */
    String peer() {
        return socket == null ? "?" : socket.getRemoteAddr() + ":" + socket.getRemotePort();
    }

    /** Reads a packet header, waiting for it: its code; length() then gives the payload length. */
    int readHeader() throws IOException {
        readFully(header, headerFill, Codes.HEADER_SIZE - headerFill);
        headerFill = 0;
        return header[0] & 0xFF;
    }

    /**
     * Takes what has arrived of the next packet header without waiting:
     * true once all of it is in, and readHeader() then waits for nothing.
     */
    boolean headerArrived() throws IOException {
        headerFill += readAvailable(header, headerFill, Codes.HEADER_SIZE - headerFill);
        return headerFill == Codes.HEADER_SIZE;
    }

    int length() {
        return (header[1] & 0xFF) << 16 | (header[2] & 0xFF) << 8 | header[3] & 0xFF;
    }

    /**
     * Reads what has arrived, up to len bytes, without waiting: 0 when
     * nothing has.
     */
    int readAvailable(byte[] buf, int off, int len) throws IOException {
        int n = socket.read(false, buf, off, len);
        if (n < 0) {
            throw new EOFException("the web server closed the connection");
        }
        return n;
    }

    /** Reads and drops len payload bytes. */
    void skip(int len) throws IOException {
        while (len > 0) {
            int n = Math.min(len, scratch.length);
            readFully(scratch, 0, n);
            len -= n;
        }
    }

    /** Reads exactly len bytes, waiting for them. */
    void readFully(byte[] buf, int off, int len) throws IOException {
        while (len > 0) {
            int n = socket.read(true, buf, off, len);
            if (n < 0) {
                throw new EOFException("the web server closed the connection");
            }
            off += n;
            len -= n;
        }
    }

    void writeHeader(int code, int length, boolean block) throws IOException {
        if (!block) {
            drain();
            header[0] = (byte) code;
            header[1] = (byte) (length >>> 16);
            header[2] = (byte) (length >>> 8);
            header[3] = (byte) length;
            socket.write(false, header, 0, Codes.HEADER_SIZE);
            return;
        }
        if (out.length - outUsed < Codes.HEADER_SIZE) {
            drain();
        }
        out[outUsed] = (byte) code;
        out[outUsed + 1] = (byte) (length >>> 16);
        out[outUsed + 2] = (byte) (length >>> 8);
        out[outUsed + 3] = (byte) length;
        outUsed += Codes.HEADER_SIZE;
    }

    void writePacket(int code, byte[] payload, int off, int len) throws IOException {
        writeHeader(code, len, true);
        writeBytes(payload, off, len);
    }

    void writeData(ByteBuffer data, boolean block) throws IOException {
        int len = data.remaining();
        if (block && len <= out.length - outUsed - Codes.HEADER_SIZE) {
            writeHeader(Codes.DATA, len, true);
            data.get(out, outUsed, len);
            outUsed += len;
            return;
        }
        writeHeader(Codes.DATA, len, block);
        drain();
        socket.write(block, data);
    }

    /** Payload bytes of a blocking write: gathered when they fit, else straight after what was. */
    private void writeBytes(byte[] bytes, int off, int len) throws IOException {
        if (len <= out.length - outUsed) {
            System.arraycopy(bytes, off, out, outUsed, len);
            outUsed += len;
            return;
        }
        drain();
        socket.write(true, bytes, off, len);
    }

    /** Hands what was gathered to the socket, in order before anything written after. */
    private void drain() throws IOException {
        if (outUsed > 0) {
            int n = outUsed;
            outUsed = 0;
            socket.write(true, out, 0, n);
        }
    }

    /** Everything written so far goes out; false (never when block) while some waits for the socket. */
    boolean flush(boolean block) throws IOException {
        drain();
        return socket.flush(block);
    }

    /** Bytes written that the socket has not yet sent. */
    boolean hasDataToWrite() {
        return outUsed > 0 || socket.hasDataToWrite();
    }

    /**
     * A text packet, each character as its one ISO-8859-1 byte (the caller
     * let none above 255 through), cut at a packet's most: encoded straight
     * into the gathered writes, so no array is made for it.
     */
    void writeText(int code, CharSequence text) throws IOException {
        int len = Math.min(text.length(), Codes.MAX_LENGTH);
        writeHeader(code, len, true);
        for (int at = 0; at < len;) {
            if (outUsed == out.length) {
                drain();
            }
            int n = Math.min(out.length - outUsed, len - at);
            for (int i = 0; i < n; i++) {
                out[outUsed + i] = (byte) text.charAt(at + i);
            }
            outUsed += n;
            at += n;
        }
    }

    /** A packet whose payload is number (0 or more) in decimal. */
    void writeNumber(int code, int number) throws IOException {
        int at = scratch.length;
        int rest = Math.max(0, number);
        do {
            scratch[--at] = (byte) ('0' + rest % 10);
            rest /= 10;
        } while (rest > 0);
        writePacket(code, scratch, at, scratch.length - at);
    }

    /** An empty packet, sent at once. */
    void send(int code) throws IOException {
        writeHeader(code, 0, true);
        flush(true);
    }
}

package org.tessil.srun;

import java.io.EOFException;
import java.io.IOException;
import java.nio.ByteBuffer;

import org.apache.tomcat.util.net.SocketWrapperBase;

/**
 * Reads and writes packet frames on one connection. Reads take exactly the
 * bytes asked for, never more: once an exchange ends the connection goes back
 * to the poller, and the next exchange's bytes must still be in the socket.
 */
final class Frames {

    private final byte[] header = new byte[Codes.HEADER_SIZE];
    /** Header bytes a read that does not wait took so far. */
    private int headerFill;
    private final byte[] scratch = new byte[512];
    private SocketWrapperBase<?> socket;

    void attach(SocketWrapperBase<?> socket) {
        this.socket = socket;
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
        header[0] = (byte) code;
        header[1] = (byte) (length >>> 16);
        header[2] = (byte) (length >>> 8);
        header[3] = (byte) length;
        socket.write(block, header, 0, Codes.HEADER_SIZE);
    }

    void writePacket(int code, byte[] payload, int off, int len) throws IOException {
        writeHeader(code, len, true);
        if (len > 0) {
            socket.write(true, payload, off, len);
        }
    }

    void writeData(ByteBuffer data, boolean block) throws IOException {
        writeHeader(Codes.DATA, data.remaining(), block);
        socket.write(block, data);
    }

    /**
     * A text packet, each character as its one ISO-8859-1 byte (the caller
     * let none above 255 through), cut at a packet's most: encoded through
     * the scratch buffer, so no array is made for it.
     */
    void writeText(int code, CharSequence text) throws IOException {
        int len = Math.min(text.length(), Codes.MAX_LENGTH);
        writeHeader(code, len, true);
        for (int at = 0; at < len;) {
            int n = Math.min(scratch.length, len - at);
            for (int i = 0; i < n; i++) {
                scratch[i] = (byte) text.charAt(at + i);
            }
            socket.write(true, scratch, 0, n);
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
        socket.flush(true);
    }
}

package org.tessil.srun;

/** Packet codes of the srun protocol, and the frame around them. */
final class Codes {

    private Codes() {
    }

    /** Code byte and a 24-bit big-endian payload length. */
    static final int HEADER_SIZE = 4;
    static final int MAX_LENGTH = 0xFFFFFF;

    // From the web server.
    static final int PROTOCOL = 'c';
    static final int METHOD = 'd';
    static final int URI = 'o';
    static final int QUERY = 'e';
    static final int SERVER_NAME = 'f';
    static final int SERVER_PORT = 'g';
    static final int REMOTE_HOST = 'h';
    static final int REMOTE_ADDR = 'i';
    static final int REMOTE_PORT = 'j';
    static final int REMOTE_USER = 'm';
    static final int AUTH_TYPE = 'n';
    static final int RUNNER_INDEX = 's';
    static final int CONTENT_TYPE = 'q';
    static final int CONTENT_LENGTH = 'p';
    static final int HEADER = 'H';
    static final int VALUE = 'V';
    static final int SECURE = 'r';
    /** Empty: every 'H'/'V' pair after it, up to the body, is the web server's environment. */
    static final int ENVIRONMENT = 'E';
    static final int DATA = 'D';
    /** A request trailer's name, after the body; its value in the 'V' after it. */
    static final int REQUEST_TRAILER = 't';
    static final int END = 'Z';
    static final int QUIT = 'X';
    /** The connector's secret: the first packet of a connection, before anything of it is served. */
    static final int SECRET = 'Y';

    // To the web server.
    static final int STATUS = 'S';
    static final int SEND_HEADER = 'G';
    static final int FLUSH = 'F';
    static final int ACK = 'A';
    /** The answer was a 101: from here on the connection carries the new protocol's raw bytes. */
    static final int UPGRADE = 'U';
    /** An answer trailer's name, after the body; its value in the 'V' after it. */
    static final int TRAILER = 'T';
    /** The connector's load, per mille in decimal, before an answer's end. */
    static final int LOAD = 'L';

    /** The code as a letter for a log line, or its number. */
    static String name(int code) {
        return code > 32 && code < 127 ? "'" + (char) code + "'" : Integer.toString(code);
    }
}

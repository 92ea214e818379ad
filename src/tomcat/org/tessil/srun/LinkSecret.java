package org.tessil.srun;

import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.util.Arrays;
import java.util.Collections;
import java.util.Map;
import java.util.WeakHashMap;

import org.apache.tomcat.util.net.SocketWrapperBase;

/**
 * The secret a web server proves once on each connection, in its first
 * packet, before anything of the connection is served. A processor serves
 * many connections in turn, so what a connection has proven is kept by
 * connection; a closed one is forgotten with it.
 */
final class LinkSecret {

    private final byte[] expected;
    private final Map<SocketWrapperBase<?>, Boolean> proven = Collections.synchronizedMap(new WeakHashMap<>());

    LinkSecret(String secret) {
        expected = secret.getBytes(StandardCharsets.UTF_8);
    }

    boolean proven(SocketWrapperBase<?> socket) {
        return proven.containsKey(socket);
    }

    /**
     * Compares what came in constant time: the time depends on the length
     * given, never on the secret's bytes or length. The message names no
     * byte of either.
     */
    void prove(SocketWrapperBase<?> socket, byte[] buf, int start, int length) throws ProtocolException {
        byte[] given = Arrays.copyOfRange(buf, start, start + length);
        boolean right = MessageDigest.isEqual(given, expected);
        Arrays.fill(given, (byte) 0);
        if (!right) {
            throw new ProtocolException("a wrong secret");
        }
        proven.put(socket, Boolean.TRUE);
    }
}

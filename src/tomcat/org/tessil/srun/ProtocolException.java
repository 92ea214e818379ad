package org.tessil.srun;

import java.io.IOException;

/**
 * The web server broke the packet frame or sent what no exchange allows: the
 * connection can't be trusted to stay in step and is closed.
 */
class ProtocolException extends IOException {

    private static final long serialVersionUID = 1L;

    ProtocolException(String message) {
        super(message);
    }
}

package org.tessil.srun;

import java.io.IOException;
import java.io.InterruptedIOException;
import java.net.SocketTimeoutException;
import java.nio.ByteBuffer;

import jakarta.servlet.ServletConnection;

import org.apache.coyote.AbstractProcessor;
import org.apache.coyote.ActionCode;
import org.apache.coyote.Adapter;
import org.apache.coyote.ContinueResponseTiming;
import org.apache.coyote.ErrorState;
import org.apache.coyote.OutputBuffer;
import org.apache.coyote.RequestInfo;
import org.apache.coyote.UpgradeToken;
import org.apache.juli.logging.Log;
import org.apache.juli.logging.LogFactory;
import org.apache.tomcat.util.ExceptionUtils;
import org.apache.tomcat.util.buf.ByteChunk;
import org.apache.tomcat.util.http.Method;
import org.apache.tomcat.util.net.AbstractEndpoint.Handler.SocketState;
import org.apache.tomcat.util.net.ServletConnectionImpl;
import org.apache.tomcat.util.net.SocketEvent;
import org.apache.tomcat.util.net.SocketWrapperBase;

/**
 * One web-server connection while it carries exchanges: reads a request's
 * packets, hands the request to the container, and frames the answer. One
 * connection carries many exchanges in turn; between them it waits in the
 * endpoint's poller.
 */
public class SrunProcessor extends AbstractProcessor {

    private static final Log log = LogFactory.getLog(SrunProcessor.class);
    /** Response 'D' packets: large enough to cost little, small enough to stream. */
    private static final int DATA_BLOCK = 65536;

    private final AbstractSrunProtocol<?> protocol;
    private final Frames frames = new Frames();
    private final RequestHead head = new RequestHead();
    private final BodyInput body;
    private boolean swallowResponse;
    private boolean swallowRequest = true;
    private boolean responseFinished;
    private long bytesWritten;
    /** The application's upgrade, taken once the 101 went out with 'U'. */
    private UpgradeToken upgradeToken;
    /** An upgrade the web server did not offer: answered with a plain 501 instead. */
    private boolean upgradeRefused;
    /** A began request the drain counts: its end is counted once, at recycle. */
    private boolean counted;

    public SrunProcessor(AbstractSrunProtocol<?> protocol, Adapter adapter) {
        super(adapter);
        this.protocol = protocol;
        body = new BodyInput(frames, protocol.getMaxPacketSize(), this::bodyFailed);
        request.setInputBuffer(body);
        body.trailersInto(request.getMimeTrailerFields());
        response.setOutputBuffer(new DataOutput());
    }

    @Override
    public SocketState service(SocketWrapperBase<?> socket) throws IOException {
        RequestInfo rp = request.getRequestProcessor();
        rp.setStage(org.apache.coyote.Constants.STAGE_PARSE);
        socketWrapper = socket;
        frames.attach(socket);
        while (!getErrorState().isError()) {
            if (protocol.isPaused() && !head.started()) {
                break;
            }
            int end;
            boolean refused = false;
            try {
                end = head.read(frames, body, protocol.getMaxPacketSize(), protocol.getMaxHeadSize(),
                        protocol.getLinkSecret());
                if (end == RequestHead.IDLE) {
                    break;
                }
                if (end == RequestHead.QUIT) {
                    setErrorState(ErrorState.CLOSE_CONNECTION_NOW, null);
                    break;
                }
                if (end == RequestHead.PARTIAL) {
                    return awaitRestOfHead();
                }
                if (headLate()) {
                    logHeadTimeout();
                    setErrorState(ErrorState.CLOSE_CONNECTION_NOW, null);
                    break;
                }
                socketWrapper.setReadTimeout(protocol.getConnectionTimeout());
                request.markStartTime();
                String bad;
                try {
                    bad = head.apply(request, protocol);
                } catch (RuntimeException e) {
                    bad = e.toString();
                }
                body.start(end, head.firstBlockLength(), request.getContentLengthLong());
                if (bad != null) {
                    refuse(bad);
                    refused = true;
                }
            } catch (ProtocolException e) {
                logProtocolError(e);
                setErrorState(ErrorState.CLOSE_CONNECTION_NOW, e);
                break;
            } catch (IOException e) {
                setErrorState(ErrorState.CLOSE_CONNECTION_NOW, e);
                break;
            }
            if (getErrorState().isIoAllowed() && protocol.isPaused()) {
                response.setStatus(503);
                setErrorState(ErrorState.CLOSE_CLEAN, null);
            }
            if (getErrorState().isIoAllowed() && !refused) {
                serve(rp);
            }
            if (isAsync() && !getErrorState().isError()) {
                break;
            }
            if (!responseFinished && getErrorState().isIoAllowed()) {
                try {
                    action(ActionCode.COMMIT, null);
                    finishResponse();
                } catch (IOException e) {
                    setErrorState(ErrorState.CLOSE_CONNECTION_NOW, e);
                } catch (Throwable t) {
                    ExceptionUtils.handleThrowable(t);
                    setErrorState(ErrorState.CLOSE_NOW, t);
                }
            }
            boolean failed = getErrorState().isError();
            if (!failed && upgradeToken != null) {
                // The 'U' went out: Tomcat's upgrade processor takes the connection.
                request.updateCounters();
                rp.setStage(org.apache.coyote.Constants.STAGE_ENDED);
                return SocketState.UPGRADING;
            }
            if (failed) {
                response.setStatus(500);
            }
            request.updateCounters();
            rp.setStage(org.apache.coyote.Constants.STAGE_KEEPALIVE);
            socketWrapper.setReadTimeout(protocol.getKeepAliveTimeout());
            if (failed) {
                // Recycling forgets the error: remember that the connection must close.
                recycle();
                rp.setStage(org.apache.coyote.Constants.STAGE_ENDED);
                return SocketState.CLOSED;
            }
            if (!nextExchangeBuffered()) {
                // The handler recycles this processor as it releases it.
                break;
            }
            recycle();
        }
        rp.setStage(org.apache.coyote.Constants.STAGE_ENDED);
        if (getErrorState().isError() || protocol.isPaused()) {
            return SocketState.CLOSED;
        }
        return isAsync() ? SocketState.LONG : SocketState.OPEN;
    }

    /**
     * The web server sends its next exchange only once it has read this
     * one's end, so a read right after the end finds nothing: the connection
     * goes straight back to the poller, saving the read that would say so.
     * Bytes already in the socket's buffer are the next exchange's, which the
     * poller would never see. A TLS link may hold bytes the poller can't see
     * as well: it reads on.
     */
    private boolean nextExchangeBuffered() {
        return protocol.isSSLEnabled() || !socketWrapper.getSocketBufferHandler().isReadBufferEmpty();
    }

    /**
     * Part of a head is in: the processor keeps it and the connection waits
     * in the poller for the rest. The whole head must come within the
     * connection time-out of its first byte, however slowly it trickles.
     */
    private SocketState awaitRestOfHead() {
        if (headLate()) {
            logHeadTimeout();
            return SocketState.CLOSED;
        }
        long timeout = protocol.getConnectionTimeout();
        if (timeout > 0) {
            socketWrapper.setReadTimeout(head.startedAt() + timeout - System.currentTimeMillis());
        }
        return SocketState.LONG;
    }

    /** The head's time is up (a time-out of 0 or less sets none, as everywhere in Tomcat). */
    private boolean headLate() {
        long timeout = protocol.getConnectionTimeout();
        return timeout > 0 && System.currentTimeMillis() - head.startedAt() >= timeout;
    }

    /**
     * The poller gave up on a connection this processor holds: a head that
     * did not come whole in time. Idle connections end without a word.
     */
    @Override
    public SocketState process(SocketWrapperBase<?> socket, SocketEvent status) throws IOException {
        if (status == SocketEvent.ERROR && head.started() && !isAsync()) {
            if (socket.getError() instanceof SocketTimeoutException) {
                logHeadTimeout();
            } else {
                log.warn("srun: connection from " + frames.peer() + " closed in the middle of a request: "
                        + socket.getError());
            }
            return SocketState.CLOSED;
        }
        return super.process(socket, status);
    }

    private void logHeadTimeout() {
        log.warn("srun: connection from " + frames.peer() + " closed: no whole request within "
                + protocol.getConnectionTimeout() + " ms of its first byte");
    }

    /**
     * An exchange the container must not see: answered here with a 400, and
     * the connection closes after it.
     */
    private void refuse(String reason) {
        log.warn("srun: request from " + frames.peer() + " refused with 400: " + reason);
        response.setStatus(400);
        response.setContentLength(0);
        setErrorState(ErrorState.CLOSE_CLEAN, null);
        getAdapter().log(request, response, 0);
    }

    private void serve(RequestInfo rp) {
        // A Tomcat with its own index names it in every new session, as
        // every web server maps it, whatever index this one sent.
        if (protocol.runnerIndexValue() != null) {
            request.setAttribute(RequestHead.RUNNER_INDEX_ATTRIBUTE, protocol.runnerIndexValue());
        }
        // Sessions made on this thread carry the request's index even where
        // server.xml has no SrunSessionValve, which adds the other threads.
        Integer before = RunnerIndex.handOver(RunnerIndex.of(request));
        // Its end is counted at recycle, where an asynchronous request ends too.
        counted = protocol.requestBegan();
        try {
            rp.setStage(org.apache.coyote.Constants.STAGE_SERVICE);
            getAdapter().service(request, response);
        } catch (InterruptedIOException e) {
            setErrorState(ErrorState.CLOSE_CONNECTION_NOW, e);
        } catch (Throwable t) {
            ExceptionUtils.handleThrowable(t);
            log.error("srun: error while serving a request", t);
            response.setStatus(500);
            setErrorState(ErrorState.CLOSE_CLEAN, t);
            getAdapter().log(request, response, 0);
        } finally {
            RunnerIndex.takeBack(before);
        }
    }

    private void logProtocolError(ProtocolException e) {
        log.warn("srun: connection from " + frames.peer() + " closed: " + e.getMessage());
    }

    /**
     * The body broke off: nothing more is said on this connection, not even
     * an error page, since the web server is no longer in step with it.
     */
    private void bodyFailed(IOException e) {
        if (e instanceof ProtocolException) {
            logProtocolError((ProtocolException) e);
        }
        setErrorState(ErrorState.CLOSE_CONNECTION_NOW, e);
    }

    @Override
    public void recycle() {
        getAdapter().checkRecycled(request, response);
        super.recycle();
        request.recycle();
        response.recycle();
        head.recycle();
        body.recycle();
        frames.recycle();
        swallowResponse = false;
        swallowRequest = true;
        responseFinished = false;
        bytesWritten = 0;
        upgradeToken = null;
        upgradeRefused = false;
        if (counted) {
            counted = false;
            protocol.requestEnded();
        }
    }

    @Override
    public void pause() {
        // Each exchange ends on its own; the loop above stops at the next one.
    }

    @Override
    protected SocketState dispatchEndRequest() {
        socketWrapper.setReadTimeout(protocol.getKeepAliveTimeout());
        recycle();
        return protocol.isPaused() ? SocketState.CLOSED : SocketState.OPEN;
    }

    @Override
    protected boolean flushBufferedWrite() throws IOException {
        if (frames.hasDataToWrite()) {
            frames.flush(false);
            if (frames.hasDataToWrite()) {
                response.checkRegisterForWrite();
                return true;
            }
        }
        return false;
    }

    /**
     * The web server offers an upgrade only where it can carry the tunnel:
     * it forwards the client's Upgrade header then alone, for a request
     * without a body. Any other upgrade gets a plain 501, with none of the
     * handshake's headers, and one log line.
     */
    @Override
    protected final void doHttpUpgrade(UpgradeToken upgradeToken) {
        if (request.getMimeHeaders().getHeader("Upgrade") == null || !body.ended()) {
            log.warn("srun: upgrade to " + upgradeToken.getProtocol() + " refused with 501: the web server "
                    + frames.peer() + " did not offer it for " + request.requestURI());
            upgradeRefused = true;
            return;
        }
        this.upgradeToken = upgradeToken;
    }

    @Override
    public UpgradeToken getUpgradeToken() {
        return upgradeToken;
    }

    @Override
    public boolean isUpgrade() {
        return upgradeToken != null;
    }

    @Override
    public ByteBuffer getLeftoverInput() {
        // Frames reads exactly a packet's bytes: what follows is still in the socket.
        return null;
    }

    @Override
    protected boolean isTrailerFieldsSupported() {
        // The web server sends them in the last chunk of an HTTP/1.1 answer
        // without a length, or in an HTTP/2 stream.
        String protocolName = request.protocol().toString();
        return !response.isCommitted() && ("HTTP/1.1".equals(protocolName) || "HTTP/2.0".equals(protocolName));
    }

    @Override
    protected final void prepareResponse() throws IOException {
        if (upgradeRefused) {
            response.reset();
            response.setStatus(501);
            response.setContentLength(0);
        }
        response.setCommitted(true);
        if (!getErrorState().isIoAllowed()) {
            swallowResponse = true;
            return;
        }
        int status = response.getStatus();
        if (status < 200 || status == 204 || status == 205 || status == 304 ||
                Method.HEAD.equals(request.getMethod())) {
            swallowResponse = true;
        }
        ResponseHead.write(frames, response, log);
    }

    @Override
    protected final void flush() throws IOException {
        if (!responseFinished) {
            frames.writeHeader(Codes.FLUSH, 0, true);
            frames.flush(true);
        }
    }

    /**
     * Ends the answer. The web server sends the rest of the request body
     * only when asked, and reads the answer's end only after the request's
     * own: a body the application left is drained (within maxSwallowSize) so
     * the connection can serve again; a larger one is cut off with 'X', and
     * the connection closes.
     */
    @Override
    protected final void finishResponse() throws IOException {
        if (responseFinished) {
            return;
        }
        responseFinished = true;
        if (upgradeToken != null && getErrorState().isIoAllowed()) {
            // From the 'U' on, the bytes are the new protocol's.
            frames.writeHeader(Codes.UPGRADE, 0, true);
            frames.flush(true);
            return;
        }
        if (!getErrorState().isIoAllowed()) {
            // Failed after the head went out: no end packet, the connection
            // closes, and the web server cuts the answer off rather than end it.
            return;
        }
        boolean reuse = !getErrorState().isError() && !protocol.isPaused();
        // Where it costs nothing: in the same write as the end, and before
        // a body left unread is stopped.
        frames.writeNumber(Codes.LOAD, protocol.reportedLoad(Load.fromApplication(request)));
        try {
            if (!body.ended() && !(reuse && swallowRequest && body.drain(protocol.getMaxSwallowSize()))) {
                body.abandon();
                reuse = false;
            }
        } catch (ProtocolException e) {
            logProtocolError(e);
            throw e;
        }
        if (!swallowResponse) {
            ResponseHead.writeTrailers(frames, response, log);
        }
        frames.writeHeader(reuse ? Codes.END : Codes.QUIT, 0, true);
        frames.flush(true);
        if (!reuse) {
            setErrorState(ErrorState.CLOSE_CLEAN, null);
        }
    }

    @Override
    protected final void ack(ContinueResponseTiming continueResponseTiming) {
        // The web server answered the client's 100-continue itself.
    }

    @Override
    protected void earlyHints() {
        // No interim answers in this protocol.
    }

    @Override
    protected final int available(boolean doRead) {
        return body.available(doRead);
    }

    @Override
    protected final void setRequestBody(ByteChunk chunk) {
        body.replay(chunk.getBytes(), chunk.getStart(), chunk.getLength());
        request.setContentLength(chunk.getLength());
    }

    @Override
    protected final void setSwallowResponse() {
        swallowResponse = true;
    }

    @Override
    protected final void disableSwallowRequest() {
        swallowRequest = false;
    }

    @Override
    protected final boolean getPopulateRequestAttributesFromSocket() {
        // The web server told us about its client; the socket's peer is the web server.
        return false;
    }

    @Override
    protected final void populateRequestAttributeRemoteHost() {
        // Set from the request's 'h' packet.
    }

    @Override
    protected final void populateSslRequestAttributes() {
        // The link's own TLS is not the client's: 'r' and the environment tell of the client's.
    }

    @Override
    protected final boolean isRequestBodyFullyRead() {
        return body.fullyRead();
    }

    @Override
    protected final void registerReadInterest() {
        socketWrapper.registerReadInterest();
    }

    @Override
    protected final boolean isReadyForWrite() {
        return socketWrapper.isReadyForWrite();
    }

    @Override
    protected boolean isTrailerFieldsReady() {
        return body.fullyRead();
    }

    @Override
    protected Log getLog() {
        return log;
    }

    /**
     * The connection as the web server's client made it: secure when the
     * web server said so, whether or not its own link to here is TLS.
     */
    @Override
    protected ServletConnection getServletConnection() {
        ServletConnection link = socketWrapper.getServletConnection("srun", "");
        return new ServletConnectionImpl(link.getConnectionId(), "srun", "", request.scheme().equals("https"));
    }

    /** The body of the answer as 'D' packets. */
    private class DataOutput implements OutputBuffer {

        @Override
        public int doWrite(ByteBuffer chunk) throws IOException {
            if (!response.isCommitted()) {
                try {
                    prepareResponse();
                } catch (IOException e) {
                    setErrorState(ErrorState.CLOSE_CONNECTION_NOW, e);
                    throw e;
                }
            }
            int len = chunk.remaining();
            if (swallowResponse || !getErrorState().isIoAllowed()) {
                chunk.position(chunk.limit());
                return len;
            }
            boolean block = response.getWriteListener() == null;
            int limit = chunk.limit();
            try {
                while (chunk.position() < limit) {
                    chunk.limit(Math.min(limit, chunk.position() + DATA_BLOCK));
                    frames.writeData(chunk, block);
                }
            } catch (IOException e) {
                setErrorState(ErrorState.CLOSE_CONNECTION_NOW, e);
                throw e;
            } finally {
                chunk.limit(limit);
            }
            bytesWritten += len;
            return len;
        }

        @Override
        public long getBytesWritten() {
            return bytesWritten;
        }
    }
}

package org.tessil.srun;

import java.io.IOException;
import java.io.InterruptedIOException;
import java.nio.ByteBuffer;

import jakarta.servlet.ServletConnection;

import org.apache.coyote.AbstractProcessor;
import org.apache.coyote.ActionCode;
import org.apache.coyote.Adapter;
import org.apache.coyote.ContinueResponseTiming;
import org.apache.coyote.ErrorState;
import org.apache.coyote.OutputBuffer;
import org.apache.coyote.RequestInfo;
import org.apache.juli.logging.Log;
import org.apache.juli.logging.LogFactory;
import org.apache.tomcat.util.ExceptionUtils;
import org.apache.tomcat.util.buf.ByteChunk;
import org.apache.tomcat.util.http.Method;
import org.apache.tomcat.util.net.AbstractEndpoint.Handler.SocketState;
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

    private final SrunProtocol protocol;
    private final Frames frames = new Frames();
    private final RequestHead head = new RequestHead();
    private final BodyInput body;
    private boolean swallowResponse;
    private boolean swallowRequest = true;
    private boolean responseFinished;
    private long bytesWritten;

    public SrunProcessor(SrunProtocol protocol, Adapter adapter) {
        super(adapter);
        this.protocol = protocol;
        body = new BodyInput(frames, protocol.getMaxPacketSize(), this::bodyFailed);
        request.setInputBuffer(body);
        response.setOutputBuffer(new DataOutput());
    }

    @Override
    public SocketState service(SocketWrapperBase<?> socket) throws IOException {
        RequestInfo rp = request.getRequestProcessor();
        rp.setStage(org.apache.coyote.Constants.STAGE_PARSE);
        socketWrapper = socket;
        frames.attach(socket);
        // The poller saw data for the first request; later ones may not be there yet.
        boolean first = true;
        while (!getErrorState().isError() && !protocol.isPaused()) {
            int end;
            try {
                end = head.read(frames, first, protocol.getMaxPacketSize(), protocol.getMaxHeadSize());
                if (end == RequestHead.IDLE) {
                    break;
                }
                if (end == RequestHead.QUIT) {
                    setErrorState(ErrorState.CLOSE_CONNECTION_NOW, null);
                    break;
                }
                first = false;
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
                    log.info("srun: request answered with 400: " + bad);
                    response.setStatus(400);
                    setErrorState(ErrorState.CLOSE_CLEAN, null);
                    getAdapter().log(request, response, 0);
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
            if (getErrorState().isIoAllowed()) {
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
            if (failed) {
                response.setStatus(500);
            }
            request.updateCounters();
            rp.setStage(org.apache.coyote.Constants.STAGE_KEEPALIVE);
            socketWrapper.setReadTimeout(protocol.getKeepAliveTimeout());
            // Recycling forgets the error: remember that the connection must close.
            recycle();
            if (failed) {
                rp.setStage(org.apache.coyote.Constants.STAGE_ENDED);
                return SocketState.CLOSED;
            }
        }
        rp.setStage(org.apache.coyote.Constants.STAGE_ENDED);
        if (getErrorState().isError() || protocol.isPaused()) {
            return SocketState.CLOSED;
        }
        return isAsync() ? SocketState.LONG : SocketState.OPEN;
    }

    private void serve(RequestInfo rp) {
        Object index = request.getAttribute(RequestHead.RUNNER_INDEX_ATTRIBUTE);
        RunnerIndex.enter(index instanceof Integer ? ((Integer) index).intValue() : -1);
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
            RunnerIndex.leave();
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
        swallowResponse = false;
        swallowRequest = true;
        responseFinished = false;
        bytesWritten = 0;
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
        if (socketWrapper.hasDataToWrite()) {
            socketWrapper.flush(false);
            if (socketWrapper.hasDataToWrite()) {
                response.checkRegisterForWrite();
                return true;
            }
        }
        return false;
    }

    @Override
    protected final void prepareResponse() throws IOException {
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
            socketWrapper.flush(true);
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
        if (!getErrorState().isIoAllowed()) {
            // Failed after the head went out: no end packet, the connection
            // closes, and the web server cuts the answer off rather than end it.
            return;
        }
        boolean reuse = !getErrorState().isError() && !protocol.isPaused();
        try {
            if (!body.ended() && !(reuse && swallowRequest && body.drain(protocol.getMaxSwallowSize()))) {
                body.abandon();
                reuse = false;
            }
        } catch (ProtocolException e) {
            logProtocolError(e);
            throw e;
        }
        frames.writeHeader(reuse ? Codes.END : Codes.QUIT, 0, true);
        socketWrapper.flush(true);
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
        return body.available();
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
        // TLS ends at the web server: 'r' and its environment tell of it.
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
        return true;
    }

    @Override
    protected Log getLog() {
        return log;
    }

    @Override
    protected ServletConnection getServletConnection() {
        return socketWrapper.getServletConnection("srun", "");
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

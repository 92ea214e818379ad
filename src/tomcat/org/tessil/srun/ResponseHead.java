package org.tessil.srun;

import java.io.IOException;
import org.apache.coyote.Response;
import org.apache.juli.logging.Log;
import org.apache.tomcat.util.buf.ByteChunk;
import org.apache.tomcat.util.buf.CharChunk;
import org.apache.tomcat.util.buf.MessageBytes;
import org.apache.tomcat.util.http.MimeHeaders;

/**
 * The response's status and headers as 'S', 'H' and value packets, then 'G'.
 */
final class ResponseHead {

    private ResponseHead() {
    }

    /**
     * As Tomcat's HTTP connector frames its head: an answer without a body
     * (1xx, 204, 304) gets no length, which the web server would pass on (a
     * 304's must be the 200's, and Tomcat's own zero misleads a cache); 205
     * says its empty body; an answer with trailers gets no length, so that
     * the web server chunks it and sends them in its last chunk.
     */
    static void write(Frames frames, Response response, Log log) throws IOException {
        MimeHeaders headers = response.getMimeHeaders();
        int status = response.getStatus();
        boolean entityBody = !(status < 200 || status == 204 || status == 205 || status == 304);
        if (status == 205) {
            response.setContentLength(0);
        } else if (!entityBody) {
            response.setContentLength(-1);
        }
        if (entityBody || status == 204) {
            String contentType = response.getContentType();
            if (contentType != null) {
                headers.setValue("Content-Type").setString(contentType);
            }
            String contentLanguage = response.getContentLanguage();
            if (contentLanguage != null) {
                headers.setValue("Content-Language").setString(contentLanguage);
            }
        }
        long contentLength = response.getContentLengthLong();
        if (contentLength >= 0 && response.getTrailerFields() == null) {
            headers.setValue("Content-Length").setLong(contentLength);
        }
        frames.writeText(Codes.STATUS, statusLine(status));
        for (int i = 0; i < headers.size(); i++) {
            MessageBytes name = headers.getName(i);
            MessageBytes value = headers.getValue(i);
            if (name.getType() == MessageBytes.T_NULL || value.getType() == MessageBytes.T_NULL) {
                continue;
            }
            if (!sound(name, true) || !sound(value, false)) {
                // The web server would pass a line break on to the client.
                log.warn("srun: response header [" + name + "] dropped: a name or value no HTTP header can carry");
                continue;
            }
            write(frames, Codes.HEADER, name);
            write(frames, Codes.VALUE, value);
        }
        frames.writeHeader(Codes.SEND_HEADER, 0, true);
    }

    /** The trailers the application set, as 'T' and value packets, before the end. */
    static void writeTrailers(Frames frames, Response response, Log log) throws IOException {
        java.util.function.Supplier<java.util.Map<String,String>> supplier = response.getTrailerFields();
        java.util.Map<String,String> trailers = supplier == null ? null : supplier.get();
        if (trailers == null) {
            return;
        }
        for (java.util.Map.Entry<String,String> trailer : trailers.entrySet()) {
            String name = trailer.getKey();
            String value = trailer.getValue();
            if (name == null || value == null || !token(name) || !fieldValue(value)) {
                log.warn("srun: response trailer [" + name + "] dropped: a name or value no HTTP field can carry");
                continue;
            }
            frames.writeText(Codes.TRAILER, name);
            frames.writeText(Codes.VALUE, value);
        }
    }

    /*
     * A header's name and value are read where they are, a string,
     * characters or bytes (Tomcat's own headers; each byte one ISO-8859-1
     * character), so that no copy is made of them.
     */
    private static int charAt(MessageBytes text, int i) {
        switch (text.getType()) {
            case MessageBytes.T_BYTES: {
                ByteChunk bytes = text.getByteChunk();
                return bytes.getBuffer()[bytes.getStart() + i] & 0xFF;
            }
            case MessageBytes.T_CHARS: {
                CharChunk chars = text.getCharChunk();
                return chars.getBuffer()[chars.getStart() + i];
            }
            default:
                return text.getString().charAt(i);
        }
    }

    private static boolean sound(MessageBytes text, boolean name) {
        int length = text.getLength();
        if (name && length == 0) {
            return false;
        }
        for (int i = 0; i < length; i++) {
            int c = charAt(text, i);
            if (name ? !tokenChar(c) : !fieldChar(c)) {
                return false;
            }
        }
        return true;
    }

    private static void write(Frames frames, int code, MessageBytes text) throws IOException {
        switch (text.getType()) {
            case MessageBytes.T_BYTES: {
                ByteChunk bytes = text.getByteChunk();
                frames.writePacket(code, bytes.getBuffer(), bytes.getStart(),
                        Math.min(bytes.getLength(), Codes.MAX_LENGTH));
                break;
            }
            case MessageBytes.T_CHARS:
                frames.writeText(code, text.getCharChunk());
                break;
            default:
                frames.writeText(code, text.getString());
                break;
        }
    }

    /** Status lines of the codes with a reason, made once. */
    private static final String[] STATUS_LINES = new String[600];

    static {
        for (int status = 100; status < STATUS_LINES.length; status++) {
            String reason = reason(status);
            if (!reason.startsWith("Status ")) {
                STATUS_LINES[status] = "HTTP/1.1 " + status + " " + reason;
            }
        }
    }

    static String statusLine(int status) {
        String line = status >= 0 && status < STATUS_LINES.length ? STATUS_LINES[status] : null;
        return line != null ? line : "HTTP/1.1 " + status + " " + reason(status);
    }

    private static boolean token(CharSequence name) {
        if (name.length() == 0) {
            return false;
        }
        for (int i = 0; i < name.length(); i++) {
            if (!tokenChar(name.charAt(i))) {
                return false;
            }
        }
        return true;
    }

    private static boolean fieldValue(CharSequence value) {
        for (int i = 0; i < value.length(); i++) {
            if (!fieldChar(value.charAt(i))) {
                return false;
            }
        }
        return true;
    }

    private static boolean tokenChar(int c) {
        return c > ' ' && c < 127 && "()<>@,;:\\\"/[]?={}".indexOf(c) < 0;
    }

    private static boolean fieldChar(int c) {
        return !(c < ' ' && c != '\t' || c == 127 || c > 255);
    }

    /** The web server's status line needs a reason phrase after the code. */
    static String reason(int status) {
        switch (status) {
            case 100: return "Continue";
            case 101: return "Switching Protocols";
            case 200: return "OK";
            case 201: return "Created";
            case 202: return "Accepted";
            case 203: return "Non-Authoritative Information";
            case 204: return "No Content";
            case 205: return "Reset Content";
            case 206: return "Partial Content";
            case 300: return "Multiple Choices";
            case 301: return "Moved Permanently";
            case 302: return "Found";
            case 303: return "See Other";
            case 304: return "Not Modified";
            case 307: return "Temporary Redirect";
            case 308: return "Permanent Redirect";
            case 400: return "Bad Request";
            case 401: return "Unauthorized";
            case 403: return "Forbidden";
            case 404: return "Not Found";
            case 405: return "Method Not Allowed";
            case 406: return "Not Acceptable";
            case 408: return "Request Timeout";
            case 409: return "Conflict";
            case 410: return "Gone";
            case 411: return "Length Required";
            case 412: return "Precondition Failed";
            case 413: return "Content Too Large";
            case 414: return "URI Too Long";
            case 415: return "Unsupported Media Type";
            case 416: return "Range Not Satisfiable";
            case 417: return "Expectation Failed";
            case 422: return "Unprocessable Content";
            case 429: return "Too Many Requests";
            case 500: return "Internal Server Error";
            case 501: return "Not Implemented";
            case 502: return "Bad Gateway";
            case 503: return "Service Unavailable";
            case 504: return "Gateway Timeout";
            case 505: return "HTTP Version Not Supported";
            default: return "Status " + status;
        }
    }
}
